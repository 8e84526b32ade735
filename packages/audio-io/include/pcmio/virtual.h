// The virtual host: a complete backend for deterministic tests.
//
// Devices come from a scripted table; the clock is virtual; callbacks run only when the test calls
// tick(frames): every playing output stream is pulled for one block and every playing input stream
// is pushed one block from the samples fed to it. Errors, vanishing devices, xruns, failing builds
// and opens that are slow or never return are injected through this object.
//
//   pcmio::VirtualHost virt({{.name = "Desk", .output_configs = {{2, 8000, 96000, {}, F32}}}});
//   pcmio::Host host = virt.host();
//   ... build and play a stream ...
//   virt.tick(256);   // the data callback runs once with 256 frames
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcmio/host.h"

namespace pcmio {

struct VirtualDeviceSpec {
  std::string name;
  std::string uid;  // empty: "virtual:" + name, and "#2", "#3", ... for later devices of that name
  std::vector<SupportedConfig> output_configs;
  std::vector<SupportedConfig> input_configs;
  std::optional<DefaultConfig> default_output;  // none: reading it fails
  std::optional<DefaultConfig> default_input;
  std::optional<std::uint32_t> output_latency_frames;
  std::optional<std::uint32_t> input_latency_frames;
  std::optional<Error> name_error;     // reading the name fails with this
  std::optional<Error> configs_error;  // listing configurations fails with this (both directions)
};

namespace detail {
struct VirtualState;
}

class VirtualHost {
 public:
  // `clock_rate`: how many frames of tick(frames) make one second of the virtual clock.
  explicit VirtualHost(std::vector<VirtualDeviceSpec> devices = {}, double clock_rate = 48000.0);
  // Releases held opens, so no thread stays blocked in a build of this host.
  ~VirtualHost();
  VirtualHost(const VirtualHost&) = delete;
  VirtualHost& operator=(const VirtualHost&) = delete;

  // A Host handle on this table (name "virtual"); it keeps the table alive.
  // Thread-safe: yes. Realtime-safe: no.
  Host host() const;

  // --- the device table (Thread-safe: yes. Realtime-safe: no.) ---
  void add_device(VirtualDeviceSpec spec);
  // Removes the first device of that name; its open streams fail with DeviceNotAvailable.
  bool remove_device(const std::string& name);
  // The default device of a direction by name (first match); none: no default device. Without a
  // call the first device with configurations of that direction is the default.
  void set_default(Direction direction, std::optional<std::string> name);
  // Makes devices() fail with this error (none: readable again).
  void set_device_list_error(std::optional<Error> error);

  // --- driving callbacks (Thread-safe: yes, ticks run one at a time. Realtime-safe: no; the
  // callbacks run on the calling thread, which stands in for the device's real-time thread) ---
  // Every playing stream gets one block of `frames` frames, then the clock moves on by
  // frames / clock_rate. Allocates nothing while blocks fit the streams' buffers (4096 frames, or
  // the fixed block size when larger).
  void tick(std::uint32_t frames);
  // The same for the streams of one device only.
  void tick(const std::string& device, std::uint32_t frames);
  // The virtual clock in seconds.
  double now() const;

  // Queues interleaved samples for every input stream open on the device now, in its channel
  // count. A block takes what is queued and zero-fills the rest.
  void feed_input(const std::string& device, const std::vector<float>& interleaved);
  // The last block written by the first output stream on the device (empty when none ran).
  std::vector<float> last_output(const std::string& device) const;

  // --- injected faults (Thread-safe: yes. Realtime-safe: no; error callbacks run on the calling
  // thread) ---
  // Delivers an error to every stream open on the device (the fatal kinds mark them dead).
  void inject_error(const std::string& device, const Error& error);
  // The next block of every stream on the device reports xrun.
  void inject_xrun(const std::string& device);
  // The next build of a stream on the device fails with this error.
  void fail_next_build(const std::string& device, const Error& error);
  // The next play() of a stream on the device fails with this error.
  void fail_next_play(const std::string& device, const Error& error);
  // Builds on the device block until release_opens (an open that never returns when it is never
  // released; the destructor releases them).
  void hold_opens(const std::string& device);
  void release_opens(const std::string& device);
  // Builds on the device sleep this long before they go on (a slow open).
  void set_open_delay(const std::string& device, std::chrono::milliseconds delay);
  // How many builds are blocked in hold_opens now.
  std::size_t held_opens(const std::string& device) const;

  // --- observation (Thread-safe: yes. Realtime-safe: no.) ---
  // Streams of the device that are built and not yet dropped.
  std::size_t open_streams(const std::string& device) const;
  // Data callbacks run so far on the device's streams.
  std::uint64_t callbacks(const std::string& device) const;

 private:
  std::shared_ptr<detail::VirtualState> state_;
};

}  // namespace pcmio
