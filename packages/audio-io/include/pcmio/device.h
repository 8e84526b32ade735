// One audio device of a host. A Device is a cheap handle: copy it freely. The system backends answer
// its queries from the moment it was listed (ask the Host again for fresh facts); building a
// stream checks the device afresh, and a device that went away answers DeviceNotAvailable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcmio/config.h"
#include "pcmio/error.h"
#include "pcmio/stream.h"

namespace pcmio {

namespace detail {
class DeviceBackend;
}

// "default" and "none" are never device names: routes use them for the system default device and
// for no device. A device whose backend name is exactly one of them is named with the host's label
// appended, e.g. "default (ALSA)", so that it is listed and can still be chosen by name.
// Thread-safe: yes. Realtime-safe: yes.
bool is_reserved_name(const std::string& name);

class Device {
 public:
  explicit Device(std::shared_ptr<detail::DeviceBackend> impl);

  // The device name (never "default" nor "none", see above), or an error when it cannot be read.
  // Thread-safe: yes. Realtime-safe: no.
  Result<std::string> name() const;

  // A text that identifies the device within its host for as long as it is plugged in.
  // Thread-safe: yes. Realtime-safe: no.
  std::string uid() const;

  // The stream formats the device offers in a direction, in the backend's order; empty when it has
  // none in that direction. Thread-safe: yes. Realtime-safe: no.
  Result<std::vector<SupportedConfig>> supported_configs(Direction direction) const;

  // The device's current stream format in a direction. Thread-safe: yes. Realtime-safe: no.
  Result<DefaultConfig> default_config(Direction direction) const;

  // The device's own latency in frames, where the backend knows it.
  // Thread-safe: yes. Realtime-safe: no.
  std::optional<std::uint32_t> latency_frames(Direction direction) const;

  // Builds a paused stream; play() starts it. `label` names the stream in the layer's own log
  // lines. May block for as long as the device takes to open (callers that must not wait run it
  // on a thread of their own with a timeout). Thread-safe: yes. Realtime-safe: no.
  Result<Stream> build_output_stream(const StreamConfig& config, OutputCallback data,
                                     ErrorCallback error = {}, std::string label = {}) const;
  Result<Stream> build_input_stream(const StreamConfig& config, InputCallback data,
                                    ErrorCallback error = {}, std::string label = {}) const;

 private:
  std::shared_ptr<detail::DeviceBackend> impl_;
};

}  // namespace pcmio
