// An offline driver for the engine: a context on a hand-driven clock, graphs applied as the
// audio worker applies them, and main-callback blocks of any size.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine_state.h"
#include "audio/render_graph.h"
#include "audio/render_main.h"
#include "audio/retire.h"

namespace morva::audio::test {

struct EngineDriver {
  explicit EngineDriver(double rate = 48000, std::size_t ch = 2)
      : clock(std::make_shared<ManualMonotonic>()), ctx(std::make_shared<EngineContext>(clock)), sr(rate), channels(ch) {}
  ~EngineDriver() {
    ctx->render.live.reset();
    ctx->handover.withdraw();
    free_retired_now();
  }

  // Builds outside the lock from what it takes over, then hands the graph over.
  void apply(const WireGraphSpec& spec, const BufferMap& buffers = {}) {
    auto graph = build_graph(spec, buffers, take_over_for_next_build(*ctx), sr);
    hand_over_graph(*ctx, std::move(graph));
  }

  void schedule_at_frame(double frame_from_now, RenderOp op) {
    schedule_op(*ctx, When::at(engine_seconds(*ctx) + frame_from_now / sr), std::move(op));
  }

  // One main-callback block; the clock then moves on by its length.
  std::vector<float> block(std::size_t frames) {
    std::vector<float> buf(frames * channels, 1.0f);
    render_main(*ctx, "mix:out", channels, sr, buf.data(), buf.size(), device_pair);
    clock->advance_ns(static_cast<std::uint64_t>(static_cast<double>(frames) / sr * 1e9));
    return buf;
  }

  // The same into a caller's buffer (no allocation by the driver).
  void block_into(std::vector<float>& buf) {
    render_main(*ctx, "mix:out", channels, sr, buf.data(), buf.size(), device_pair);
    clock->advance_ns(static_cast<std::uint64_t>(static_cast<double>(buf.size() / channels) / sr * 1e9));
  }

  RenderGraph& live() { return *ctx->render.live; }
  RenderGraph* pending() const { return ctx->handover.peek_pending(); }

  std::shared_ptr<ManualMonotonic> clock;
  std::shared_ptr<EngineContext> ctx;
  double sr;
  std::size_t channels;
  std::pair<std::size_t, std::size_t> device_pair{0, 1};  // where mix:out plays
};

}  // namespace morva::audio::test
