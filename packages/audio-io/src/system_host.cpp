// The one place that chooses the backends of the program: ALSA devices (PortAudio) first, then JACK
// devices (libjack). The default device is ALSA's default, else the JACK server's own device.
#include "jack_backend.h"
#include "portaudio_backend.h"

namespace pcmio {
namespace detail {
namespace {

class SystemHost final : public HostBackend {
 public:
  std::string name() const override { return "system"; }

  Result<std::vector<std::shared_ptr<DeviceBackend>>> devices() override {
    auto out = alsa_devices();
    auto jack = jack_devices();
    out.insert(out.end(), jack.begin(), jack.end());
    return out;
  }

  std::shared_ptr<DeviceBackend> default_device(Direction direction) override {
    if (auto d = alsa_default_device(direction)) return d;
    return jack_default_device(direction);
  }
};

// Never destroyed: streams open and close on whatever thread drops the last engine, which may
// still run while static objects are torn down at exit.
std::string& client_name_setting() {
  static auto* name = new std::string();
  return *name;
}

}  // namespace

const std::string& system_client_name() { return client_name_setting(); }

}  // namespace detail

Host system_host(const SystemHostOptions& options) {
  static auto backend = [&] {
    detail::client_name_setting() = options.client_name;
    return std::make_shared<detail::SystemHost>();
  }();
  return Host(backend);
}

}  // namespace pcmio
