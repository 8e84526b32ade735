// The device callbacks of the engine: `render_main`, the callback of the main output stream,
// which swaps in a new graph, applies the block's timed operations at their frames around the
// render passes and leaves the telemetry snapshot; and `render_ring_consumer`, the callback of
// every secondary output stream, which plays its bus ring.
//
// operator(): Thread-safe: one device thread per callback object. Realtime-safe: yes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine_state.h"

namespace morva::audio {

// The main render callback as the output stream of the renderer's bus captures it.
class RenderMain {
 public:
  RenderMain(std::string bus_id, std::shared_ptr<EngineContext> ctx, std::size_t channels, double sample_rate);
  // One device block of interleaved 32-bit float samples (`samples` = frames × channels).
  void operator()(float* buffer, std::size_t samples);

 private:
  std::string bus_id_;
  std::shared_ptr<EngineContext> ctx_;
  std::size_t channels_;
  double sample_rate_;
};

// The same work on explicit arguments.
void render_main(EngineContext& ctx, const std::string& bus_id, std::size_t channels, double sample_rate,
                 float* buffer, std::size_t samples);

// The secondary output callback of one bus: `render_ring_consumer` plays what the render pass
// pushed into the bus's ring. It takes the bus-ring table's lock and the ring's lock one after
// the other, and reads its channel pair without waiting for the engine lock.
class RingConsumer {
 public:
  RingConsumer(std::string bus_id, std::shared_ptr<EngineContext> ctx, std::size_t channels);
  void operator()(float* buffer, std::size_t samples);
  void render_ring_consumer(float* buffer, std::size_t samples);

 private:
  void refresh_channel_pair();
  void consume_piece(StereoRing& ring, float* device, std::size_t frames);

  // All of it is the stream's callback thread's only.
  std::pair<std::size_t, std::size_t> channel_pair_{0, 1};
  std::string bus_id_;
  std::shared_ptr<EngineContext> ctx_;
  std::size_t channels_;
  std::vector<float> scratch_;  // 4 × kReservedPassFrames: interleaved, then left | right
  std::unique_ptr<std::shared_ptr<StereoRing>> release_holder_;
};

// Test hooks: the process-wide call counters of the two callbacks.
void reset_render_call_counters();

}  // namespace morva::audio
