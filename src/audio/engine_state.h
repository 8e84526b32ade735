// The audio engine's shared state: `EngineContext`, made once when the audio worker starts and
// shared by reference count, and `EngineState`, everything behind the engine lock.
//
// Lock order: the engine lock before any map lock of EngineContext; inside the main render
// callback, the engine lock, then a capture ring's lock or the bus-ring table's lock and then each
// bus ring's lock. The secondary-bus and capture callbacks take their locks one after another,
// never nested.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio/engine_clock.h"
#include "audio/graph_spec.h"
#include "audio/pcm.h"
#include "audio/snapshot_exchange.h"
#include "audio/timed_op.h"

namespace morva::audio {

struct RenderGraph;

// When a timed operation takes effect: now, or a time in engine seconds.
struct When {
  bool now = true;
  double seconds = 0;
  static When at(double s) { return When{false, s}; }
  static When immediately() { return When{}; }
};

// Timed operations the schedule holds without growing, and the most one block applies (more
// wait for the next block, counted as Overflow::DueOps).
constexpr std::size_t kReservedScheduledOps = 256;

struct ScheduledOp {
  double at = 0;
  RenderOp op;
};

// Events the render side queues for the telemetry thread. Slots keep their text storage after
// they are taken, so the render callback queues an event without allocating. Guarded by the
// engine lock.
class EventList {
 public:
  EventList();
  // Realtime-safe: yes. An event that finds no free slot, or an id longer than the slots
  // hold, is dropped and counted (Overflow::SourceEndedEvents); make_room prevents both.
  void push_source_ended(const std::string& source_id);
  // Room for one waiting event per source of a graph and its longest id; called when a graph
  // is stored. Allocates only for a graph larger than any before. Realtime-safe: no.
  void make_room(std::size_t sources, std::size_t longest_id);
  // Copies every waiting event out and empties the list. Realtime-safe: no.
  std::vector<AudioEvent> take_all();
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  static constexpr std::size_t kReservedSlots = 64;
  static constexpr std::size_t kReservedIdBytes = 96;

 private:
  std::vector<SourceEnded> slots_;
  std::size_t size_ = 0;
};

// A file's size and modification time (-1 when it could not be read).
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtime_ns = -1;
  bool operator==(const FileStamp&) const = default;
};

struct EngineState {
  EngineState();
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // The render graph the callback plays (render thread; the worker only drops it at close) and
  // the one the worker built for it to take at the next block boundary (worker stores, render
  // thread takes).
  std::unique_ptr<RenderGraph> live;
  std::unique_ptr<RenderGraph> pending;
  // Sorted by `at`; entries are heap records so the render callback can move them out and hand
  // them to the freeing thread without allocating or freeing. The worker inserts, the render
  // thread takes what is due.
  std::vector<std::unique_ptr<ScheduledOp>> schedule;
  // The render thread pushes, the telemetry thread takes.
  EventList events;
  // Worker only (the telemetry thread reads them to repair streams).
  std::vector<OutputSpec> last_outputs;
  std::vector<InputSpec> last_inputs;
  std::optional<std::uint32_t> requested_buffer_frames;
  // The decoded-buffer cache: the worker and the decode and resample jobs; never the callbacks.
  std::vector<std::string> pcm_recency;
  std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<const DecodedPcm>> pcm_cache;
  std::unordered_map<std::string, std::shared_ptr<const DecodedPcm>> uploaded;
  std::set<std::string> priming;
  // Paths whose prime failed, with the file as it was then: tried again only once it changes.
  std::unordered_map<std::string, FileStamp> failed_primes;
  // Reconciliation writes, the main render and bus-ring callbacks read.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> output_channels;
  // The worker sets it; the telemetry thread reads it.
  bool closed = false;

  // Render thread only: the due operations of the current block (capacity reserved).
  std::vector<std::unique_ptr<ScheduledOp>> due;
};

struct EngineContext {
  explicit EngineContext(std::shared_ptr<const MonotonicSource> clock = nullptr);

  // Bus rings carry secondary buses from the main render callback to their streams: the table is
  // reconciliation's to change, the callbacks' to read; each ring has its own lock.
  std::mutex bus_rings_mutex;
  std::unordered_map<std::string, std::shared_ptr<StereoRing>> bus_rings;
  // Capture rings are filled by the capture callbacks and read by the main render callback; the
  // table is reconciliation's to change.
  std::mutex capture_rings_mutex;
  std::unordered_map<std::string, std::shared_ptr<StereoRing>> capture_rings;

  // The engine lock and what it guards. The main render callback holds it for its block; every
  // other thread holds it only to move prepared things in or out (no decoding, building or
  // copying of snapshots under it).
  std::mutex engine_mutex;
  EngineState engine;

  // The main render callback's telemetry (written by it, read by the telemetry thread).
  SnapshotExchange snapshots;

  // Written by the main render callback, read by the watchdog.
  std::atomic<std::uint64_t> last_render_ns{0};

  // The audio host keeps its stream tables, logged failures, reconciliation lock and watchdog
  // stamp beside this record (src/audio/host).

  std::shared_ptr<const MonotonicSource> clock;
  std::uint64_t clock_origin_ns = 0;
  std::uint64_t ns_origin_ns = 0;
};

// Engine seconds now (whole seconds + nanoseconds / 1e9 since clock_origin).
double engine_seconds(const EngineContext& ctx);
// Nanoseconds since ns_origin; 0 when the clock reads earlier.
std::uint64_t engine_clock_ns(const EngineContext& ctx);

// rate × 1000, rounded half away from zero, clamped to 0..4294967295.
std::uint32_t rate_key(double rate);

// Stamps and queues one timed operation (takes the engine lock). Realtime-safe: no.
void schedule_op(EngineContext& ctx, When when, RenderOp op);

}  // namespace morva::audio
