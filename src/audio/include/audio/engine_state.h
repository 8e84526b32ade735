// The audio engine's shared state: `EngineContext`, made once when the audio worker starts and
// shared by reference count. Its parts each have one owner: `RenderState` is the render thread's,
// `WorkerState` sits behind the worker lock that no callback takes, and what crosses between them
// goes through the hand-over (in), the event list and the snapshot exchange (out).
//
// Lock order: the worker lock before any map lock of EngineContext. The main render callback
// takes a capture ring's lock, or the bus-ring table's lock and then each bus ring's lock; the
// secondary-bus and capture callbacks take their locks one after another, never nested. Every
// lock a callback takes is held by other threads only for a lookup, a swap or a copy of samples.
#pragma once

#include <array>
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

#include "audio/bounded_queue.h"
#include "audio/bus_ring_table.h"
#include "audio/engine_clock.h"
#include "audio/graph_spec.h"
#include "audio/pcm.h"
#include "audio/render_graph.h"
#include "audio/render_handover.h"
#include "audio/snapshot_exchange.h"
#include "audio/timed_op.h"

namespace morva::audio {

// Source-ended events, from the main render callback to the telemetry thread without a lock:
// fixed slots whose ids are copied in, so a push never allocates.
//
// push_source_ended: Render thread only. Realtime-safe: yes (an event that finds the list full,
//                    or an id longer than a slot holds, is dropped and counted as
//                    Overflow::SourceEndedEvents).
// take_all:          Telemetry thread only. Realtime-safe: no.
class EventList {
 public:
  static constexpr std::size_t kReservedSlots = 64;
  static constexpr std::size_t kReservedIdBytes = 96;

  void push_source_ended(const std::string& source_id);
  std::vector<AudioEvent> take_all();

 private:
  struct Slot {
    std::array<char, kReservedIdBytes> id{};
    std::size_t length = 0;
  };
  BoundedQueue<Slot, kReservedSlots> slots_;
};

// A file's size and modification time (-1 when it could not be read).
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtime_ns = -1;
  bool operator==(const FileStamp&) const = default;
};

// A source of the graph the worker handed over last, as the worker remembers it: what the next
// build takes over (the render thread brings it up to date when the graph takes over), the buffer
// it plays, and which keys the cache must keep.
struct HandedSource {
  TakenOverSource state;
  std::optional<std::string> buffer_key;
};

// The worker side's state, behind the worker lock (EngineContext::worker_mutex), which the audio
// callbacks never take: the worker, the decode and resample jobs and the telemetry thread (routes
// to repair) hold it only for quick reads and writes.
struct WorkerState {
  // The routes of the last apply (the telemetry thread reads them to repair streams).
  std::vector<OutputSpec> last_outputs;
  std::vector<InputSpec> last_inputs;
  std::optional<std::uint32_t> requested_buffer_frames;
  // Each output bus's device channel pair, as reconciliation last set it (the streams' callbacks
  // read theirs from an atomic pair; this is the record).
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> output_channels;
  // The decoded-buffer cache: the worker and the decode and resample jobs.
  std::vector<std::string> pcm_recency;
  std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<const DecodedPcm>> pcm_cache;
  std::unordered_map<std::string, std::shared_ptr<const DecodedPcm>> uploaded;
  std::set<std::string> priming;
  // Paths whose prime failed, with the file as it was then: tried again only once it changes.
  std::unordered_map<std::string, FileStamp> failed_primes;
  // The sources of the last graph handed to the render thread, by id.
  std::unordered_map<std::string, HandedSource> handed;
};

// What the main render callback owns: render thread only (tests that drive render_main by hand
// are its render thread). Other threads reach it through the hand-over (src/audio/render_handover).
struct RenderState {
  RenderState();
  ~RenderState();
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;

  // The graph the callback plays.
  std::unique_ptr<RenderGraph> live;
  // Sorted by `at`, capacity kReservedScheduledOps; entries are heap records the callback hands
  // to the freeing thread once applied.
  std::vector<std::unique_ptr<ScheduledOp>> schedule;
  // The due operations of the current block (capacity reserved).
  std::vector<std::unique_ptr<ScheduledOp>> due;
  // Hand-over messages applied so far.
  std::uint64_t consumed = 0;
  // Set while a main render callback runs: reconciliation keeps one renderer stream, and should
  // two ever overlap, the second plays silence rather than touch this state at the same time.
  std::atomic_flag rendering;
};

struct EngineContext {
  explicit EngineContext(std::shared_ptr<const MonotonicSource> clock = nullptr);

  // Bus rings carry secondary buses from the main render callback to their streams. The table
  // is published whole by reconciliation (which keeps its own copy) and read by the callbacks
  // without a lock; a ring itself needs none either (one writer, one reader).
  BusRingTable bus_rings;
  // Capture rings are filled by the capture callbacks and read by the main render callback
  // through the graph; the table is reconciliation's and the worker's (no callback takes it).
  std::mutex capture_rings_mutex;
  std::unordered_map<std::string, std::shared_ptr<StereoRing>> capture_rings;

  // The worker lock and what it guards. Also the hand-over's producer lock: whoever pushes a
  // message or publishes a graph holds it, so the queue has one producer at a time.
  std::mutex worker_mutex;
  WorkerState worker;
  RenderHandover handover;

  // Render thread only.
  RenderState render;

  // The render callback pushes, the telemetry thread takes.
  EventList events;
  // The main render callback's telemetry (written by it, read by the telemetry thread).
  SnapshotExchange snapshots;
  // The worker sets it; the telemetry thread reads it.
  std::atomic<bool> closed{false};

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

// Stamps one timed operation and hands it to the render thread (takes the worker lock).
// Realtime-safe: no.
void schedule_op(EngineContext& ctx, When when, RenderOp op);

// What the next build takes over: the sources of the last graph handed over, as they were then
// (the render thread brings them up to date when the new graph takes over). Takes the worker
// lock. Realtime-safe: no.
TakeOver take_over_for_next_build(EngineContext& ctx);
// Hands a built graph to the render thread and remembers its sources; returns the graph it
// replaces if the render thread had not taken that one yet. The first form expects the worker
// lock held, the second takes it. Realtime-safe: no.
std::unique_ptr<RenderGraph> hand_over_graph_locked(EngineContext& ctx, std::unique_ptr<RenderGraph> graph);
std::unique_ptr<RenderGraph> hand_over_graph(EngineContext& ctx, std::unique_ptr<RenderGraph> graph);

}  // namespace morva::audio
