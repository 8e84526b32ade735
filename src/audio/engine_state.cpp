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

EventList::EventList() {
  slots_.resize(kReservedSlots);
  for (SourceEnded& s : slots_) s.source_id.reserve(kReservedIdBytes);
}

void EventList::push_source_ended(const std::string& id) {
  if (size_ == slots_.size() || id.size() > slots_[size_].source_id.capacity()) {
    count_overflow(Overflow::SourceEndedEvents);
    return;
  }
  slots_[size_].source_id.assign(id);
  ++size_;
}

void EventList::make_room(std::size_t sources, std::size_t longest_id) {
  // Events already waiting keep their slots; each source can add one more before telemetry runs.
  const std::size_t wanted = size_ + sources;
  if (slots_.size() < wanted) slots_.resize(wanted);
  for (SourceEnded& s : slots_)
    if (s.source_id.capacity() < longest_id) s.source_id.reserve(longest_id);
}

std::vector<AudioEvent> EventList::take_all() {
  std::vector<AudioEvent> out;
  out.reserve(size_);
  for (std::size_t k = 0; k < size_; ++k) out.emplace_back(SourceEnded{slots_[k].source_id});
  size_ = 0;
  return out;
}

EngineState::EngineState() {
  schedule.reserve(kReservedScheduledOps);
  due.reserve(kReservedScheduledOps);
}
EngineState::~EngineState() = default;

EngineContext::EngineContext(std::shared_ptr<const MonotonicSource> c)
    : clock(c ? std::move(c) : std::make_shared<SystemMonotonic>()) {
  clock_origin_ns = clock->now_ns();
  ns_origin_ns = clock->now_ns();
  // The threads that print the callbacks' debug lines and free what they let go of.
  start_debug_printer();
  start_retire_thread();
}

double engine_seconds(const EngineContext& ctx) {
  const std::uint64_t now = ctx.clock->now_ns();
  if (now < ctx.clock_origin_ns) return 0;
  const std::uint64_t d = now - ctx.clock_origin_ns;
  return static_cast<double>(d / 1'000'000'000ull) + static_cast<double>(d % 1'000'000'000ull) / 1e9;
}

std::uint64_t engine_clock_ns(const EngineContext& ctx) {
  const std::uint64_t now = ctx.clock->now_ns();
  return now < ctx.ns_origin_ns ? 0 : now - ctx.ns_origin_ns;
}

std::uint32_t rate_key(double rate) { return sonalith::round_to<std::uint32_t>(rate * 1000.0); }

namespace {
void insert_entry(EngineState& state, std::unique_ptr<ScheduledOp> entry) {
  const double at = entry->at;
  auto pos = std::upper_bound(state.schedule.begin(), state.schedule.end(), at,
                              [](double t, const std::unique_ptr<ScheduledOp>& e) { return t < e->at; });
  state.schedule.insert(pos, std::move(entry));
}
}  // namespace

void schedule_op(EngineContext& ctx, When when, RenderOp op) {
  const double at = when.now ? engine_seconds(ctx) : when.seconds;
  auto entry = std::make_unique<ScheduledOp>(ScheduledOp{at, std::move(op)});  // made before locking
  std::lock_guard<std::mutex> lock(ctx.engine_mutex);
  insert_entry(ctx.engine, std::move(entry));
}

}  // namespace morva::audio
