// A running output or input stream of interleaved 32-bit float samples.
//
// A stream is built paused by Device::build_output_stream / build_input_stream; play() starts its
// callbacks. Dropping the stream (destructor) stops and closes it: once the destructor returns, no
// data or error callback of the stream runs, nor will run again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pcmio/config.h"
#include "pcmio/error.h"

namespace pcmio {

// Facts of one block, passed to every data callback.
struct BlockInfo {
  std::uint32_t frames = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  double callback_time = 0.0;  // seconds on the host's clock when the callback started
  double device_time = 0.0;    // when the block's first frame is heard (output) or was captured (input)
  bool xrun = false;           // samples were lost (underrun/overrun) since the previous block
};

// Data callbacks run on the backend's real-time thread. The span holds frames * channels samples;
// an output callback must write all of them. They must not allocate, free, print, sleep or wait on
// a lock that another thread holds for long.
using OutputCallback = std::function<void(std::span<float> samples, const BlockInfo& info)>;
using InputCallback = std::function<void(std::span<const float> samples, const BlockInfo& info)>;

// Error callback: runs on a thread of the device layer that is not real-time (it may print). When
// no error callback is given, the layer prints "pcmio: stream error on <label>: <text>" once
// per error kind and stream.
using ErrorCallback = std::function<void(const Error& error)>;

// Shared flag, set by the layer before the error callback runs when an error kind marks the stream
// dead (marks_stream_dead). Owners may set it too (a watchdog); nobody clears it.
using DeadFlag = std::shared_ptr<std::atomic<bool>>;

namespace detail {
class StreamBackend;
struct StreamCore;
}  // namespace detail

class Stream {
 public:
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Stops and closes the stream; waits for a callback that is running to return. Never call it from
  // the stream's own callbacks, nor while holding a lock that they take.
  // Thread-safe: yes (one thread drops). Realtime-safe: no.
  ~Stream();

  // Starts (or resumes) the callbacks. Thread-safe: yes. Realtime-safe: no.
  Status play();
  // Stops the data callbacks until the next play(). Thread-safe: yes. Realtime-safe: no.
  Status pause();

  // The shared dead flag of this stream. Thread-safe: yes. Realtime-safe: yes.
  const DeadFlag& dead() const;
  bool is_dead() const { return dead()->load(); }

  // What the stream was built with. Thread-safe: yes. Realtime-safe: yes.
  const StreamConfig& config() const;
  Direction direction() const;

  // The current block size: the fixed size it was built with, else the frames of the last block,
  // none before the first block. Thread-safe: yes. Realtime-safe: yes.
  std::optional<std::uint32_t> buffer_frames() const;

  // The latency of the stream in seconds where the backend knows it.
  // Thread-safe: yes. Realtime-safe: no.
  std::optional<double> latency_seconds() const;

  // Internal: built by the backends.
  Stream(std::shared_ptr<detail::StreamCore> core, std::unique_ptr<detail::StreamBackend> backend);

 private:
  void close();
  std::shared_ptr<detail::StreamCore> core_;
  std::unique_ptr<detail::StreamBackend> backend_;
};

}  // namespace pcmio
