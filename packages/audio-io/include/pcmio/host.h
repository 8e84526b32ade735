// The entry of the device layer: a Host lists devices and names the default device per direction.
//
//   pcmio::Host host = pcmio::system_host({.client_name = "player"});
//   auto device = host.default_device(pcmio::Direction::Output);
//   auto stream = device->build_output_stream(config, render, on_error);
//   stream->play();
//
// Backends: the system host (JACK through libjack, ALSA through PortAudio) for the program, and the
// virtual host (pcmio/virtual.h) for tests. system_host() is the one place that chooses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcmio/device.h"

namespace pcmio {

namespace detail {
class HostBackend;
}

class Host {
 public:
  explicit Host(std::shared_ptr<detail::HostBackend> impl);

  // "system" or "virtual". Thread-safe: yes. Realtime-safe: yes.
  std::string name() const;

  // Every device of the host in the system's order (output and input devices together; a device is
  // an output device when supported_configs(Output) lists something). An error when the list
  // cannot be read. Thread-safe: yes. Realtime-safe: no.
  Result<std::vector<Device>> devices() const;

  // The system default device of a direction, none when there is none.
  // Thread-safe: yes. Realtime-safe: no.
  std::optional<Device> default_device(Direction direction) const;

 private:
  std::shared_ptr<detail::HostBackend> impl_;
};

struct SystemHostOptions {
  // The name the program's clients register with a sound server (JACK: "<name>" for streams,
  // "<name>-list" for listings, "<name>-portaudio" beside PortAudio).
  std::string client_name;
};

// The host the program uses: one process-wide instance, started on the first call, whose options
// hold from then on. Thread-safe: yes. Realtime-safe: no.
Host system_host(const SystemHostOptions& options);

}  // namespace pcmio
