// Output and capture streams: the configuration choice, opening a stream on its device with the
// engine's callbacks, and `open_with_timeout`, which runs each open on a short-lived thread and
// gives up after 10 seconds (a late result is closed, never used).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pcmio/config.h>

#include "audio/host/engine.h"
#include "audio/result.h"

namespace morva::audio::host {

constexpr std::uint64_t kOpenTimeoutNs = 10'000'000'000ull;

struct OutputOpenRequest {
  std::string bus;
  std::string device;
  std::optional<std::uint32_t> requested_frames;
  bool renderer = false;
  std::pair<std::size_t, std::size_t> device_pair{0, 1};
};

struct InputOpenRequest {
  std::string anchor;
  std::string device;
  std::optional<std::uint32_t> requested_frames;
  std::size_t left = 0, right = 1;
  std::shared_ptr<StereoRing> ring;
};

struct OpenedInput {
  CaptureStream stream;
  std::shared_ptr<StereoRing> ring;
};

// The configuration choice (shared by output and input): the 32-bit float configuration with the
// most channels that contains the wanted rate (a later one winning a tie), else the first 32-bit
// float one, else none.
std::optional<pcmio::SupportedConfig> pick_output_config(const std::vector<pcmio::SupportedConfig>& configs,
                                                         std::uint32_t wanted_rate);
std::uint32_t choose_sample_rate(const pcmio::SupportedConfig& config, std::uint32_t wanted_rate);
// A fixed frame count, or none for the device default; an error when a request is out of range.
Result<std::optional<std::uint32_t>> choose_buffer_size(const pcmio::SupportedConfig& config,
                                                        std::optional<std::uint32_t> requested);

// Thread-safe: yes. Realtime-safe: no. Run on an open thread.
Result<OpenStream> open_stream(const OutputOpenRequest& request, const std::shared_ptr<AudioEngine>& engine);
Result<OpenedInput> open_input_stream(const InputOpenRequest& request, const std::shared_ptr<AudioEngine>& engine);

// Writer and reader rates of a ring, read under its lock.
std::pair<double, double> capture_ring_rates(const StereoRing& ring);

// The frames one capture piece holds; longer device blocks go to the ring in pieces.
constexpr std::size_t kCaptureChunkFrames = 8192;

// The capture callback of one anchor: the chosen pair of device channels, interleaved, into the
// ring. Realtime-safe: yes.
class InputCapture {
 public:
  InputCapture(std::string anchor, std::shared_ptr<StereoRing> ring, std::size_t channels, std::size_t left,
               std::size_t right);
  void operator()(const float* samples, std::size_t count);

 private:
  void report_capture(std::size_t frames);

  // The stream's callback thread's only.
  std::vector<float> scratch_;
  std::string anchor_;
  std::shared_ptr<StereoRing> ring_;
  std::size_t channels_, left_, right_;
};

namespace detail {
template <class T>
struct OpenSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  bool finished = false;
  bool abandoned = false;
};
}  // namespace detail

// Runs `job` on the thread "morva-open-<label>" and waits at most 10 s of `clock` for it.
template <class T>
Result<T> open_with_timeout(const MonotonicSource& clock, const std::string& label, std::function<Result<T>()> job) {
  // The wait is counted from the call, before the open starts: whoever sees the open under way
  // also sees its deadline set.
  const std::uint64_t deadline = clock.now_ns() + kOpenTimeoutNs;
  auto slot = std::make_shared<detail::OpenSlot<T>>();
  try {
    std::thread([slot, label, job = std::move(job)] {
      name_this_thread("morva-open-" + label);
      std::optional<Result<T>> out;
      try {
        out.emplace(job());
      } catch (...) {
      }
      std::optional<Result<T>> late;
      {
        std::lock_guard lock(slot->mutex);
        if (slot->abandoned) late = std::move(out);  // closed below, outside the lock
        else slot->result = std::move(out);
        slot->finished = true;
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return Error{"open thread died"};
  }
  std::unique_lock lock(slot->mutex);
  if (!wait_until(clock, slot->cv, lock, deadline, [&] { return slot->finished; })) {
    slot->abandoned = true;
    return Error{"open timed out after 10s (device wedged?)"};
  }
  if (!slot->result) return Error{"open thread died"};
  Result<T> r = std::move(*slot->result);
  slot->result.reset();
  return r;
}

}  // namespace morva::audio::host
