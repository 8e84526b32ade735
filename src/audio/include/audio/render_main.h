// The device callbacks of the engine: `render_main`, the callback of the main output stream,
// which swaps in a new graph, applies the block's timed operations at their frames around the
// render passes and leaves the telemetry snapshot; and `render_ring_consumer`, the callback of
// every secondary output stream, which plays its bus ring.
//
// operator(): Thread-safe: one device thread per callback object. Realtime-safe: yes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine_state.h"

namespace morva::audio {

// The device channels a bus's left and right go to, shared by reconciliation, which sets them,
// and the bus's callback, which reads them each block. Thread-safe: yes. Realtime-safe: yes.
class DevicePair {
 public:
  DevicePair(std::size_t left = 0, std::size_t right = 1) { set(left, right); }
  void set(std::size_t left, std::size_t right) {
    packed_.store((narrow(left) << 32) | narrow(right), std::memory_order_relaxed);
  }
  std::pair<std::size_t, std::size_t> get() const {
    const std::uint64_t p = packed_.load(std::memory_order_relaxed);
    return {static_cast<std::size_t>(p >> 32), static_cast<std::size_t>(p & 0xffffffffu)};
  }

 private:
  static std::uint64_t narrow(std::size_t v) { return v > 0xffffffffu ? 0xffffffffu : v; }
  std::atomic<std::uint64_t> packed_{0};
};

// The main render callback as the output stream of the renderer's bus captures it.
class RenderMain {
 public:
  RenderMain(std::string bus_id, std::shared_ptr<EngineContext> ctx, std::size_t channels, double sample_rate,
             std::shared_ptr<const DevicePair> device_pair);
  // One device block of interleaved 32-bit float samples (`samples` = frames × channels).
  void operator()(float* buffer, std::size_t samples);

 private:
  std::string bus_id_;
  std::shared_ptr<EngineContext> ctx_;
  std::size_t channels_;
  double sample_rate_;
  std::shared_ptr<const DevicePair> device_pair_;
};

// The same work on explicit arguments (the bus plays on device channels `device_pair`).
void render_main(EngineContext& ctx, const std::string& bus_id, std::size_t channels, double sample_rate,
                 float* buffer, std::size_t samples, std::pair<std::size_t, std::size_t> device_pair = {0, 1});

// The secondary output callback of one bus: `render_ring_consumer` plays what the render pass
// pushed into the bus's ring. It takes the bus-ring table's lock and the ring's lock one after
// the other.
class RingConsumer {
 public:
  RingConsumer(std::string bus_id, std::shared_ptr<EngineContext> ctx, std::size_t channels,
               std::shared_ptr<const DevicePair> device_pair = std::make_shared<DevicePair>());
  void operator()(float* buffer, std::size_t samples);
  void render_ring_consumer(float* buffer, std::size_t samples);

 private:
  void consume_piece(StereoRing& ring, float* device, std::size_t frames, std::size_t left_index,
                     std::size_t right_index);

  std::shared_ptr<const DevicePair> device_pair_;
  // The rest is the stream's callback thread's only.
  std::string bus_id_;
  std::shared_ptr<EngineContext> ctx_;
  std::size_t channels_;
  std::vector<float> scratch_;  // 4 × kReservedPassFrames: interleaved, then left | right
  std::unique_ptr<std::shared_ptr<StereoRing>> release_holder_;
};

// Test hooks: the process-wide call counters of the two callbacks.
void reset_render_call_counters();

}  // namespace morva::audio
