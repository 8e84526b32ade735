// The table of bus rings the stream callbacks read: which ring carries each secondary bus from
// the main render callback to that bus's own stream. Reconciliation publishes a new table whole;
// the callbacks read it without a lock. A reader announces itself before it loads the table and
// leaves when done; the publisher lets go of the table it replaced only once no reader is left,
// so the callbacks never wait and never free (the publisher waits instead, off the audio path).
//
// Each published table has its own generation, so a reader that resolved its buses' rings from
// one table knows, by one comparison, whether the rings it kept still belong to the table it reads.
//
// read():    Thread-safe: yes. Realtime-safe: yes (two atomic adds and a load).
// publish(): Thread-safe: one publisher at a time. Realtime-safe: no (allocates, waits).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "audio/pcm.h"

namespace morva::audio {

class BusRingTable {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<StereoRing>>;

  // The table as it stood when the read began, held for as long as the reader lives.
  class Reader {
   public:
    ~Reader() { readers_.fetch_sub(1, std::memory_order_release); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // The ring of `bus`, or null.
    StereoRing* find(const std::string& bus) const;
    // The same, for a reader that keeps the ring beyond this read.
    std::shared_ptr<StereoRing> share(const std::string& bus) const;
    const Map& map() const { return map_; }
    // The generation of the table read: never 0, and no two published tables share one.
    std::uint64_t generation() const { return generation_; }

   private:
    friend class BusRingTable;
    Reader(std::atomic<std::uint32_t>& readers, const Map& map, std::uint64_t generation)
        : readers_(readers), map_(map), generation_(generation) {}
    std::atomic<std::uint32_t>& readers_;
    const Map& map_;
    std::uint64_t generation_;
  };

  BusRingTable() : table_(new Table{Map(), 1}) {}
  ~BusRingTable() { delete table_.load(); }
  BusRingTable(const BusRingTable&) = delete;
  BusRingTable& operator=(const BusRingTable&) = delete;

  Reader read() const;
  // Replaces the table; returns the one it replaced, once no reader holds it, for the caller to
  // drop (outside any lock the callbacks' other paths need).
  Map publish(Map next);

 private:
  struct Table {
    Map map;
    std::uint64_t generation;
  };
  std::atomic<Table*> table_;
  mutable std::atomic<std::uint32_t> readers_{0};
  std::uint64_t published_ = 1;  // publisher only
};

}  // namespace morva::audio
