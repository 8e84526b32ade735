#include "audio/bus_ring_table.h"

#include <thread>

namespace morva::audio {

StereoRing* BusRingTable::Reader::find(const std::string& bus) const {
  auto it = map_.find(bus);
  return it == map_.end() ? nullptr : it->second.get();
}

std::shared_ptr<StereoRing> BusRingTable::Reader::share(const std::string& bus) const {
  auto it = map_.find(bus);
  return it == map_.end() ? nullptr : it->second;
}

// A reader counts itself in before it loads the table and the publisher swaps before it counts
// the readers (both sequentially consistent): a reader that could have loaded the old table is
// counted, and one that starts later loads the new one.
BusRingTable::Reader BusRingTable::read() const {
  readers_.fetch_add(1, std::memory_order_seq_cst);
  const Table* t = table_.load(std::memory_order_seq_cst);
  return Reader(readers_, t->map, t->generation);
}

BusRingTable::Map BusRingTable::publish(Map next) {
  std::unique_ptr<Table> old(table_.exchange(new Table{std::move(next), ++published_}, std::memory_order_seq_cst));
  while (readers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  return std::move(old->map);
}

}  // namespace morva::audio
