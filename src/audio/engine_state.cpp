/*
 * Keeps the engine's time and moves work between its threads. Operations stamped in engine seconds
 * and newly built graphs go into the handover under worker_mutex, while source-ended events wait
 * in fixed-size slots until they are taken. Each graph hand-over also records the state of its
 * sources, which the next build fetches first so that it can carry them on.
 */
#include "audio/engine_state.h"

#include <algorithm>
#include <ctime>

#include <sonalith/numeric.h>

#include "audio/debug_log.h"
#include "audio/overflow.h"
#include "audio/render_graph.h"
#include "audio/retire.h"

namespace morva::audio {

std::uint64_t SystemMonotonic::now_ns() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void EventList::push_source_ended(const std::string& id) {
  Slot slot;
  // A slot has fixed room for the id, so one that does not fit is dropped and counted rather than
  // cut short.
  if (id.size() > slot.id.size()) {
    count_overflow(Overflow::SourceEndedEvents);
    return;
  }
  std::copy(id.begin(), id.end(), slot.id.begin());
  slot.length = id.size();
  if (!slots_.try_push(slot)) count_overflow(Overflow::SourceEndedEvents);
}

std::vector<AudioEvent> EventList::take_all() {
  std::vector<AudioEvent> out;
  for (Slot slot; slots_.try_pop(slot);)
    out.emplace_back(SourceEnded{std::string(slot.id.data(), slot.length)});
  return out;
}

RenderState::RenderState() {
  // Reserving here lets both lists reach kReservedScheduledOps entries without allocating.
  schedule.reserve(kReservedScheduledOps);
  due.reserve(kReservedScheduledOps);
}
RenderState::~RenderState() = default;

EngineContext::EngineContext(std::shared_ptr<const MonotonicSource> c)
    : clock(c ? std::move(c) : std::make_shared<SystemMonotonic>()) {
  // The clock is read twice, so the two origins may differ slightly; times from engine_seconds and
  // engine_clock_ns should not be compared exactly.
  clock_origin_ns = clock->now_ns();
  ns_origin_ns = clock->now_ns();
  // The threads that print the callbacks' debug lines and free what they let go of.
  start_debug_printer();
  start_retire_thread();
}

double engine_seconds(const EngineContext& ctx) {
  const std::uint64_t now = ctx.clock->now_ns();
  // The difference is unsigned and would wrap to a huge time if the clock read earlier than its
  // origin.
  if (now < ctx.clock_origin_ns) return 0;
  const std::uint64_t d = now - ctx.clock_origin_ns;
  // 2,500,000,000 ns becomes 2 + 0.5 seconds.
  return static_cast<double>(d / 1'000'000'000ull) + static_cast<double>(d % 1'000'000'000ull) / 1e9;
}

std::uint64_t engine_clock_ns(const EngineContext& ctx) {
  const std::uint64_t now = ctx.clock->now_ns();
  return now < ctx.ns_origin_ns ? 0 : now - ctx.ns_origin_ns;
}

// Rates that round to the same thousandth share a key: 1.0 and 1.0004 both give 1000.
std::uint32_t rate_key(double rate) { return sonalith::round_to<std::uint32_t>(rate * 1000.0); }

void schedule_op(EngineContext& ctx, When when, RenderOp op) {
  // The time is taken and the record allocated before locking, so waiting for the mutex neither
  // delays the stamp nor lengthens the hold.
  const double at = when.now ? engine_seconds(ctx) : when.seconds;
  auto entry = std::make_unique<ScheduledOp>(ScheduledOp{at, std::move(op)});
  std::lock_guard<std::mutex> lock(ctx.worker_mutex);
  ctx.handover.push(ScheduleEntry{std::move(entry)});
}

TakeOver take_over_for_next_build(EngineContext& ctx) {
  std::lock_guard<std::mutex> lock(ctx.worker_mutex);
  TakeOver out;
  for (const auto& [id, handed] : ctx.worker.handed) out.emplace(id, handed.state);
  return out;
}

std::unique_ptr<RenderGraph> hand_over_graph_locked(EngineContext& ctx, std::unique_ptr<RenderGraph> graph) {
  // Gathered before publish, which takes the graph away. If two sources share an id, emplace keeps
  // the first.
  std::unordered_map<std::string, HandedSource> handed;
  for (const RenderNode& node : graph->nodes)
    if (const auto* src = std::get_if<SourceNode>(&node))
      handed.emplace(src->id, HandedSource{{src->buffer, src->pcm, src->position, src->playing, src->ended_reported},
                                      src->buffer_key});
  ctx.worker.handed = std::move(handed);
  return ctx.handover.publish(std::move(graph));
}

// The lock is released before the caller owns the returned graph, so destroying it need not hold
// up other users of worker_mutex.
std::unique_ptr<RenderGraph> hand_over_graph(EngineContext& ctx, std::unique_ptr<RenderGraph> graph) {
  std::lock_guard<std::mutex> lock(ctx.worker_mutex);
  return hand_over_graph_locked(ctx, std::move(graph));
}

}  // namespace morva::audio
