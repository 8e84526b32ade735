// The narrow interface every backend implements, and the per-stream core they all share.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pcmio/device.h"
#include "pcmio/host.h"
#include "pcmio/stream.h"

namespace pcmio::detail {

// The client name of the system host's options, fixed by its first use before any system
// backend runs.
const std::string& system_client_name();

// Keeps callbacks out once a stream is closing: a callback enters, runs, leaves; close() bars new
// entries and waits for the one inside to leave. Both sides use sequentially consistent order, so
// a callback either sees the bar or is waited for.
class CallbackGate {
 public:
  // Realtime-safe: yes.
  bool enter() {
    inside_.fetch_add(1);
    if (closed_.load()) {
      inside_.fetch_sub(1);
      return false;
    }
    return true;
  }
  void leave() { inside_.fetch_sub(1); }
  // Realtime-safe: no (spins until the running callback returns).
  void close();
  bool closed() const { return closed_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

// What every stream has, whatever its backend: callbacks, the gate, the dead flag, the last block
// size. Backends call run_output/run_input from their real-time thread and report() from a thread
// that is not real-time.
struct StreamCore {
  Direction direction = Direction::Output;
  StreamConfig config;
  std::string label;
  OutputCallback output;
  InputCallback input;
  ErrorCallback on_error;
  DeadFlag dead = std::make_shared<std::atomic<bool>>(false);
  CallbackGate gate;
  std::atomic<std::uint32_t> last_frames{0};
  std::atomic<std::uint32_t> logged_kinds{0};  // default logging: one line per kind
  std::mutex report_mutex;                     // one error callback at a time

  // Realtime-safe: yes (the callback itself must be too).
  void run_output(std::span<float> samples, const BlockInfo& info) noexcept;
  void run_input(std::span<const float> samples, const BlockInfo& info) noexcept;
  // Sets the dead flag for the fatal kinds, then runs the error callback (or logs). Nothing runs
  // once the gate is closed. Realtime-safe: no.
  void report(const Error& error);
};

std::shared_ptr<StreamCore> make_core(Direction direction, const StreamConfig& config,
                                      OutputCallback output, InputCallback input,
                                      ErrorCallback on_error, std::string label);

class StreamBackend {
 public:
  virtual ~StreamBackend() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
  // Releases the device. The core's gate is already closed when this runs.
  virtual void close() = 0;
  virtual std::optional<double> latency_seconds() const { return std::nullopt; }
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual Result<std::string> raw_name() const = 0;
  virtual std::string host_label() const = 0;  // appended to reserved names
  virtual std::string uid() const = 0;
  virtual Result<std::vector<SupportedConfig>> supported_configs(Direction direction) const = 0;
  virtual Result<DefaultConfig> default_config(Direction direction) const = 0;
  virtual std::optional<std::uint32_t> latency_frames(Direction direction) const = 0;
  // Builds a paused stream around the core.
  virtual Result<std::unique_ptr<StreamBackend>> build(std::shared_ptr<StreamCore> core) const = 0;
};

class HostBackend {
 public:
  virtual ~HostBackend() = default;
  virtual std::string name() const = 0;
  virtual Result<std::vector<std::shared_ptr<DeviceBackend>>> devices() = 0;
  virtual std::shared_ptr<DeviceBackend> default_device(Direction direction) = 0;
};

// Seconds on the monotonic clock, the clock of BlockInfo for the system backends.
// Realtime-safe: yes.
double monotonic_seconds();

// One line on standard error, written whole. Realtime-safe: no.
void log_line(const std::string& line);

}  // namespace pcmio::detail
