#include "audio/render_main.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

#include <sonalith/numeric.h>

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
    const auto* src = std::get_if<SourceNode>(&g.nodes[g.sources[k]]);
    if (!src) continue;
    e.position = source_position(*src).first;
    if (g.meters[k] == kNoSlot) continue;
    if (const auto* a = std::get_if<AnalyserNode>(&g.nodes[g.meters[k]])) {
      e.level = a->level;
      e.level_l = a->level_l;
      e.level_r = a->level_r;
    }
  }
  snap.master_level = snap.master_level_l = snap.master_level_r = 0;
  if (g.master != kNoSlot)
    if (const auto* m = std::get_if<MasterNode>(&g.nodes[g.master])) {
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

// The new graph takes over from the live one, which goes to the freeing thread.
void take_over(RenderState& rs, RenderGraph* next) {
  std::unique_ptr<RenderGraph> graph(next);
  refresh_take_over(*graph, rs.live.get());
  retire(std::move(rs.live));
  rs.live = std::move(graph);
  redo_waiting_alignments(*rs.live);
}

// The sources of the live graph that wait for this audio take it, each with a spare vocoder the
// worker made; what they held goes back with the message.
void install_pcm(RenderState& rs, InstallPcm& m) {
  if (!rs.live) return;
  for (RenderNode& node : rs.live->nodes) {
    auto* s = std::get_if<SourceNode>(&node);
    if (!s || s->pcm || m.spares.empty()) continue;
    const bool match = m.match == InstallPcm::Match::BufferKey ? s->buffer_key && *s->buffer_key == m.key
                                                               : s->buffer && *s->buffer == m.key;
    if (!match) continue;
    m.released.push_back(std::move(s->vocoder));
    m.released.push_back(std::move(s->spare_vocoder));
    s->spare_vocoder = std::move(m.spares.back());
    m.spares.pop_back();
    reset_source_for_pcm(*s, m.pcm);
    s->pcm_message = rs.consumed;
  }
  redo_waiting_alignments(*rs.live);
}

// Inserts by time after the entries of the same time; false when the schedule is full.
bool insert_scheduled(RenderState& rs, ScheduleEntry& m) {
  if (rs.schedule.size() == rs.schedule.capacity()) return false;
  const double at = m.entry->at;
  auto pos = std::upper_bound(rs.schedule.begin(), rs.schedule.end(), at,
                              [](double t, const std::unique_ptr<ScheduledOp>& e) { return t < e->at; });
  rs.schedule.insert(pos, std::move(m.entry));
  return true;
}

// The engine closed: the live graph and every waiting operation go to the freeing thread.
void close_render(RenderState& rs) {
  retire(std::move(rs.live));
  for (auto& entry : rs.schedule) retire(std::move(entry));
  rs.schedule.clear();
}

// False when the message must wait for the next block (the schedule is full).
bool apply_message(RenderState& rs, RenderMessage& message) {
  return std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, InstallPcm>) install_pcm(rs, m);
        else if constexpr (std::is_same_v<M, ScheduleEntry>) return insert_scheduled(rs, m);
        else close_render(rs);
        return true;
      },
      message);
}

// What the worker side handed over since the last block, in the order it was handed: messages
// pushed before the pending graph was published apply to the graph it replaces, the rest to it.
void take_handover(RenderHandover& handover, RenderState& rs) {
  RenderGraph* next = handover.take_pending();
  while (RenderMessage* m = handover.front()) {
    if (next && rs.consumed == next->handover_seq) {
      take_over(rs, next);
      next = nullptr;
    }
    if (!apply_message(rs, *m)) break;
    retire(handover.pop());
    ++rs.consumed;
  }
  if (next) take_over(rs, next);
}

// Moves the operations due in this block into `st.due`, in time order. The schedule is sorted,
// and the insertion sort keeps ties in schedule order without temporary storage.
void collect_due_ops(RenderState& st, double block_start, double duration) {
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
void render_with_due_ops(EngineContext& ctx, RenderState& st, RenderGraph& g, const RenderPassTarget& target,
                         double block_start, std::size_t frames) {
  const double sr = target.sample_rate;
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
    apply_due_op(g, std::move(entry));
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
                 std::size_t samples, std::pair<std::size_t, std::size_t> device_pair) {
  const std::size_t frames = channels == 0 ? 0 : samples / channels;
  ctx.last_render_ns.store(engine_clock_ns(ctx), std::memory_order_relaxed);
  const double block_start = engine_seconds(ctx);
  const double duration = static_cast<double>(frames) / sr;

  RenderState& st = ctx.render;
  if (st.rendering.test_and_set(std::memory_order_acquire)) {
    std::fill(buffer, buffer + samples, 0.0f);
    return;
  }
  struct Done {
    std::atomic_flag& flag;
    ~Done() { flag.clear(std::memory_order_release); }
  } done{st.rendering};
  if (g_render_calls.fetch_add(1, std::memory_order_relaxed) % 750 == 0)
    debug_line("[morva:dbg] render_main bus=%s frames=%zu graph=%s pending=%s queue=%zu clock=%.4f", bus_id.c_str(),
               frames, st.live ? "true" : "false", ctx.handover.peek_pending() ? "true" : "false",
               st.schedule.size(), block_start);

  take_handover(ctx.handover, st);
  std::fill(buffer, buffer + samples, 0.0f);
  if (!st.live) {
    ctx.snapshots.publish(false);
    return;
  }
  RenderGraph& g = *st.live;
  collect_due_ops(st, block_start, duration);
  const RenderPassTarget target{buffer, samples, channels, bus_id, sr, ctx.events, device_pair.first, device_pair.second};
  render_with_due_ops(ctx, st, g, target, block_start, frames);
  publish_snapshot(ctx.snapshots, g, block_start);
}

RenderMain::RenderMain(std::string bus_id, std::shared_ptr<EngineContext> ctx, std::size_t channels, double sr,
                       std::shared_ptr<const DevicePair> device_pair)
    : bus_id_(std::move(bus_id)),
      ctx_(std::move(ctx)),
      channels_(channels),
      sample_rate_(sr),
      device_pair_(std::move(device_pair)) {}

void RenderMain::operator()(float* buffer, std::size_t samples) {
  render_main(*ctx_, bus_id_, channels_, sample_rate_, buffer, samples, device_pair_->get());
}

RingConsumer::RingConsumer(std::string bus_id, std::shared_ptr<EngineContext> ctx, std::size_t channels,
                           std::shared_ptr<const DevicePair> device_pair)
    : device_pair_(std::move(device_pair)),
      bus_id_(std::move(bus_id)),
      ctx_(std::move(ctx)),
      channels_(channels),
      release_holder_(std::make_unique<std::shared_ptr<StereoRing>>()) {
  scratch_.reserve(4 * kReservedPassFrames);
}

void RingConsumer::operator()(float* buffer, std::size_t samples) { render_ring_consumer(buffer, samples); }

void RingConsumer::render_ring_consumer(float* buffer, std::size_t samples) {
  EngineContext& ctx = *ctx_;
  const std::size_t frames = channels_ == 0 ? 0 : samples / channels_;
  std::shared_ptr<StereoRing> ring = ctx.bus_rings.read().share(bus_id_);
  if (!ring) {
    std::fill(buffer, buffer + samples, 0.0f);
    return;
  }
  if (g_ring_calls.fetch_add(1, std::memory_order_relaxed) % 750 == 0) {
    debug_line("[morva:dbg] render_ring_consumer bus=%s frames=%zu fill=%zu/%zu", bus_id_.c_str(), frames, ring->available(),
               StereoRing::kBound);
  }
  const auto [left, right] = device_pair_->get();
  for (std::size_t first = 0; first < frames; first += kReservedPassFrames)
    consume_piece(*ring, buffer + first * channels_, std::min(frames - first, kReservedPassFrames), left, right);
  if (frames * channels_ < samples) std::fill(buffer + frames * channels_, buffer + samples, 0.0f);
  // A ring replaced meanwhile may have had its last reference here: free it elsewhere.
  if (ring.use_count() == 1 && release_holder_) {
    *release_holder_ = std::move(ring);
    retire(std::move(release_holder_));
  }
}

// Up to kReservedPassFrames frames from the ring into the device buffer, through the scratch
// reserved for that many (interleaved frames, then the two channels the device writer takes).
void RingConsumer::consume_piece(StereoRing& ring, float* device, std::size_t frames, std::size_t left_index,
                                 std::size_t right_index) {
  scratch_.assign(4 * frames, 0.0f);
  float* inter = scratch_.data();
  float* left = inter + 2 * frames;
  float* right = left + frames;
  if (!ring.resample) {
    ring.pop(inter, 2 * frames);
  } else {
    read_ring_interpolated(ring, left, right, frames, false);
    for (std::size_t i = 0; i < frames; ++i) {
      inter[2 * i] = left[i];
      inter[2 * i + 1] = right[i];
    }
  }
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = inter[2 * i];
    right[i] = inter[2 * i + 1];
  }
  write_bus_to_device(device, frames * channels_, channels_, left, right, left_index, right_index);
}

}  // namespace morva::audio
