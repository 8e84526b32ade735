#include "audio/render_main.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <sonalith/numeric.h>

#include "audio/callback_lock.h"
#include "audio/debug_log.h"
#include "audio/render_graph.h"
#include "audio/apply_timed_op.h"
#include "audio/render_pass.h"
#include "audio/retire.h"

namespace morva::audio {

namespace {

std::atomic<std::uint64_t> g_render_calls{0};
std::atomic<std::uint64_t> g_ring_calls{0};

constexpr std::size_t kOpTextBytes = 900;

void fill_snapshot(RenderGraph& g, TelemetrySnapshot& snap) {
  for (std::size_t k = 0; k < snap.entries.size() && k < g.sources.size(); ++k) {
    TelemetryEntry& e = snap.entries[k];
    e.position = 0;
    e.level = e.level_l = e.level_r = 0;
    RenderNode* n = find_node(g, g.sources[k]);
    const SourceNode* src = n ? std::get_if<SourceNode>(n) : nullptr;
    if (!src) continue;
    e.position = source_position(*src).first;
    auto m = g.meters.find(g.sources[k]);
    if (m == g.meters.end()) continue;
    RenderNode* meter = find_node(g, m->second);
    if (const auto* a = meter ? std::get_if<AnalyserNode>(meter) : nullptr) {
      e.level = a->level;
      e.level_l = a->level_l;
      e.level_r = a->level_r;
    }
  }
  snap.master_level = snap.master_level_l = snap.master_level_r = 0;
  if (RenderNode* n = find_node(g, g.master_id))
    if (const auto* m = std::get_if<MasterNode>(n)) {
      snap.master_level = m->level;
      snap.master_level_l = m->level_l;
      snap.master_level_r = m->level_r;
    }
  analyse_graph(g, snap);
}

}  // namespace

void reset_render_call_counters() {
  g_render_calls.store(0);
  g_ring_calls.store(0);
}

namespace {

// A pending graph takes over at the block boundary; the old one is freed on the retiring thread.
void take_pending_graph(EngineState& st) {
  if (!st.pending) return;
  retire(std::move(st.live));
  st.live = std::move(st.pending);
}

// Moves the operations due in this block into `st.due`, in time order. The schedule is sorted,
// and the insertion sort keeps ties in schedule order without temporary storage.
void collect_due_ops(EngineState& st, double block_start, double duration) {
  st.due.clear();
  std::size_t w = 0;
  for (std::size_t r = 0; r < st.schedule.size(); ++r) {
    if (take_due_ops(block_start, duration, st.due, st.schedule[r])) {
      if (w != r) st.schedule[w] = std::move(st.schedule[r]);
      ++w;
    }
  }
  st.schedule.resize(w);
  for (std::size_t i = 1; i < st.due.size(); ++i)
    for (std::size_t j = i; j > 0 && st.due[j]->at < st.due[j - 1]->at; --j) std::swap(st.due[j], st.due[j - 1]);
}

// The device channel pair recorded for the bus; 0 and 1 when none is.
std::pair<std::size_t, std::size_t> recorded_channel_pair(const EngineState& st, const std::string& bus_id) {
  if (auto ch = st.output_channels.find(bus_id); ch != st.output_channels.end()) return ch->second;
  return {0, 1};
}

// A pass never exceeds the frames the graph's buffers reserve, so a longer stretch of a device
// block is rendered in several passes rather than growing them on the audio thread.
void render_span(EngineContext& ctx, const RenderPassTarget& target, RenderGraph& g, std::size_t first,
                 std::size_t n) {
  while (n > 0) {
    const std::size_t piece = std::min(n, kReservedPassFrames);
    render_graph(ctx, target, g, first, piece);
    first += piece;
    n -= piece;
  }
}

// Renders the block in pieces that end where each due operation takes effect, so an operation
// lands on its own frame; each applied operation is then freed on the retiring thread.
void render_with_due_ops(EngineContext& ctx, EngineState& st, RenderGraph& g, const std::string& bus_id,
                         float* buffer, std::size_t samples, std::size_t channels, double sr, double block_start,
                         std::size_t frames) {
  const auto [left, right] = recorded_channel_pair(st, bus_id);
  const RenderPassTarget target{buffer, samples, channels, bus_id, sr, st.events, left, right};
  std::size_t cursor = 0;
  char text[kOpTextBytes];
  for (std::unique_ptr<ScheduledOp>& entry : st.due) {
    const double fr = sonalith::round_half_away((entry->at - block_start) * sr);
    const std::size_t f = static_cast<std::size_t>(sonalith::clamp_finite(fr, 0.0, static_cast<double>(frames), 0.0));
    if (f > cursor) {
      render_span(ctx, target, g, cursor, f - cursor);
      cursor = f;
    }
    format_render_op(entry->op, text, sizeof text);
    debug_line("[morva:dbg] op applied: %s (at %.4f, block_start %.4f, frame %zu/%zu)", text, entry->at, block_start,
               f, frames);
    apply_render_op(g, entry->op);
    retire(std::move(entry));
  }
  st.due.clear();
  if (cursor < frames)
    render_span(ctx, target, g, cursor, frames - cursor);
}

// The block's telemetry, stamped with the block's engine time, goes to the telemetry thread.
void publish_snapshot(SnapshotExchange& snapshots, RenderGraph& g, double block_start) {
  TelemetrySnapshot& next = snapshots.slot_for(g);
  fill_snapshot(g, next);
  next.block_clock = block_start;
  snapshots.publish(true);
}

}  // namespace

void render_main(EngineContext& ctx, const std::string& bus_id, std::size_t channels, double sr, float* buffer,
                 std::size_t samples) {
  const std::size_t frames = channels == 0 ? 0 : samples / channels;
  ctx.last_render_ns.store(engine_clock_ns(ctx), std::memory_order_relaxed);
  const double block_start = engine_seconds(ctx);
  const double duration = static_cast<double>(frames) / sr;

  CallbackLock lock(ctx.engine_mutex);
  EngineState& st = ctx.engine;
  if (g_render_calls.fetch_add(1, std::memory_order_relaxed) % 750 == 0)
    debug_line("[morva:dbg] render_main bus=%s frames=%zu graph=%s pending=%s queue=%zu clock=%.4f", bus_id.c_str(),
               frames, st.live ? "true" : "false", st.pending ? "true" : "false", st.schedule.size(), block_start);

  take_pending_graph(st);
  std::fill(buffer, buffer + samples, 0.0f);
  if (!st.live) {
    ctx.snapshots.publish(false);
    return;
  }
  RenderGraph& g = *st.live;
  collect_due_ops(st, block_start, duration);
  render_with_due_ops(ctx, st, g, bus_id, buffer, samples, channels, sr, block_start, frames);
  publish_snapshot(ctx.snapshots, g, block_start);
}

RenderMain::RenderMain(std::string bus_id, std::shared_ptr<EngineContext> ctx, std::size_t channels, double sr)
    : bus_id_(std::move(bus_id)), ctx_(std::move(ctx)), channels_(channels), sample_rate_(sr) {}

void RenderMain::operator()(float* buffer, std::size_t samples) {
  render_main(*ctx_, bus_id_, channels_, sample_rate_, buffer, samples);
}

RingConsumer::RingConsumer(std::string bus_id, std::shared_ptr<EngineContext> ctx, std::size_t channels)
    : bus_id_(std::move(bus_id)),
      ctx_(std::move(ctx)),
      channels_(channels),
      release_holder_(std::make_unique<std::shared_ptr<StereoRing>>()) {
  scratch_.reserve(4 * kReservedPassFrames);
}

void RingConsumer::operator()(float* buffer, std::size_t samples) { render_ring_consumer(buffer, samples); }

void RingConsumer::render_ring_consumer(float* buffer, std::size_t samples) {
  EngineContext& ctx = *ctx_;
  const std::size_t frames = channels_ == 0 ? 0 : samples / channels_;
  std::shared_ptr<StereoRing> ring;
  {
    CallbackLock lock(ctx.bus_rings_mutex);
    if (auto it = ctx.bus_rings.find(bus_id_); it != ctx.bus_rings.end()) ring = it->second;
  }
  if (!ring) {
    std::fill(buffer, buffer + samples, 0.0f);
    return;
  }
  if (g_ring_calls.fetch_add(1, std::memory_order_relaxed) % 750 == 0) {
    std::size_t fill;
    {
      CallbackLock lock(ring->mutex);
      fill = ring->queue.size();
    }
    debug_line("[morva:dbg] render_ring_consumer bus=%s frames=%zu fill=%zu/%zu", bus_id_.c_str(), frames, fill,
               StereoRing::kBound);
  }
  refresh_channel_pair();
  for (std::size_t first = 0; first < frames; first += kReservedPassFrames)
    consume_piece(*ring, buffer + first * channels_, std::min(frames - first, kReservedPassFrames));
  if (frames * channels_ < samples) std::fill(buffer + frames * channels_, buffer + samples, 0.0f);
  // A ring replaced meanwhile may have had its last reference here: free it elsewhere.
  if (ring.use_count() == 1 && release_holder_) {
    *release_holder_ = std::move(ring);
    retire(std::move(release_holder_));
  }
}

// The channel pair recorded for the bus (0 and 1 when none is). The main callback holds the
// engine lock for a whole block, so this callback never waits for it: when the lock is busy it
// keeps the pair it read last time.
void RingConsumer::refresh_channel_pair() {
  EngineContext& ctx = *ctx_;
  if (!ctx.engine_mutex.try_lock()) return;
  std::lock_guard<std::mutex> lock(ctx.engine_mutex, std::adopt_lock);
  channel_pair_ = recorded_channel_pair(ctx.engine, bus_id_);
}

// Up to kReservedPassFrames frames from the ring into the device buffer, through the scratch
// reserved for that many (interleaved frames, then the two channels the device writer takes).
void RingConsumer::consume_piece(StereoRing& ring, float* device, std::size_t frames) {
  scratch_.assign(4 * frames, 0.0f);
  float* inter = scratch_.data();
  float* left = inter + 2 * frames;
  float* right = left + frames;
  {
    CallbackLock lock(ring.mutex);
    if (!ring.resample) {
      for (std::size_t k = 0; k < 2 * frames && !ring.queue.empty(); ++k) inter[k] = ring.queue.pop_front();
    } else {
      read_ring_interpolated(ring, left, right, frames, false);
      for (std::size_t i = 0; i < frames; ++i) {
        inter[2 * i] = left[i];
        inter[2 * i + 1] = right[i];
      }
    }
  }
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = inter[2 * i];
    right[i] = inter[2 * i + 1];
  }
  write_bus_to_device(device, frames * channels_, channels_, left, right, channel_pair_.first, channel_pair_.second);
}

}  // namespace morva::audio
