/*
 * Turns the device layer's handles into listings for the page and resolves the names that routes
 * ask for. Listings and name lookups share one filter, so a device with no supported configuration
 * in the wanted direction is neither shown nor matched by name. When a name is missing, an output
 * route falls back to the default device, while an input route gets an error.
 */
#include "audio/host/devices.h"

#include <algorithm>

namespace morva::audio::host {

namespace {

bool has_configs(const pcmio::Device& d, pcmio::Direction dir) {
  // A failed query counts the same as an empty list: the device is skipped and the error goes no
  // further.
  auto c = d.supported_configs(dir);
  return c.ok() && !c.value().empty();
}

std::optional<std::string> default_name(const pcmio::Host& host, pcmio::Direction dir) {
  auto d = host.default_device(dir);
  if (!d) return std::nullopt;
  auto n = d->name();
  if (!n) return std::nullopt;
  return n.value();
}

std::vector<AudioDeviceInfo> list_devices(const pcmio::Host& host, pcmio::Direction dir) {
  const auto def = default_name(host, dir);
  std::vector<AudioDeviceInfo> out;
  auto devices = host.devices();
  // A failed enumeration gives an empty list, which callers cannot tell from a host without
  // devices.
  if (!devices) return out;
  for (const auto& d : devices.value()) {
    if (!has_configs(d, dir)) continue;
    if (auto e = device_entry(d, def, dir)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

std::string not_found_text(const std::string& name) {
  return "device \"" + name + "\" not found \xE2\x80\x94 waiting for it to be listed again";
}

std::optional<AudioDeviceInfo> device_entry(const pcmio::Device& device, const std::optional<std::string>& def,
                                            pcmio::Direction dir) {
  auto name = device.name();
  if (!name) return std::nullopt;
  AudioDeviceInfo info;
  // The name doubles as the id, so devices sharing a name share an id, and all of them are marked
  // default if it is the default's name.
  info.id = name.value();
  info.name = name.value();
  info.is_default = def.has_value() && *def == name.value();
  // 2 stands when the query fails or lists no F32 configuration. Otherwise the largest F32 count
  // wins: F32 at 1 and 6 channels gives 6, whatever other formats offer.
  std::uint16_t c = 2;
  if (auto configs = device.supported_configs(dir)) {
    bool any = false;
    std::uint16_t best = 0;
    for (const auto& cfg : configs.value()) {
      if (cfg.format != pcmio::SampleFormat::F32) continue;
      best = any ? std::max(best, cfg.channels) : cfg.channels;
      any = true;
    }
    if (any) c = best;
  }
  // A reported count of 0 becomes 1.
  info.channels = c >= 2 ? c : 1;
  return info;
}

std::vector<AudioDeviceInfo> list_output_devices(const pcmio::Host& host) {
  return list_devices(host, pcmio::Direction::Output);
}
std::vector<AudioDeviceInfo> list_input_devices(const pcmio::Host& host) {
  return list_devices(host, pcmio::Direction::Input);
}

shell::Json device_list_json(const std::vector<AudioDeviceInfo>& list, pcmio::Direction dir) {
  shell::Json out = shell::Json::array();
  for (const auto& d : list) {
    shell::Json e = shell::Json::object();
    e["id"] = d.id;
    e["name"] = d.name;
    e["isDefault"] = d.is_default;
    e[dir == pcmio::Direction::Output ? "outChannels" : "inChannels"] = d.channels;
    out.push_back(std::move(e));
  }
  return out;
}

Result<FoundOutput> find_output_device(const pcmio::Host& host, const std::string& name) {
  auto def = host.default_device(pcmio::Direction::Output);
  // Checked before the name, because the fallbacks below return this device: without a default the
  // call fails even if the named device is listed.
  if (!def) return Error{"no output device available"};
  if (name == "default") return FoundOutput{*def, false};
  auto devices = host.devices();
  if (!devices) return FoundOutput{*def, true};
  for (const auto& d : devices.value()) {
    if (!has_configs(d, pcmio::Direction::Output)) continue;
    auto n = d.name();
    if (n && n.value() == name) return FoundOutput{d, false};
  }
  return FoundOutput{*def, true};
}

Result<pcmio::Device> find_input_device(const pcmio::Host& host, const std::string& name) {
  auto def = host.default_device(pcmio::Direction::Input);
  if (!def) return Error{"no input device available"};
  if (name == "default") return *def;
  // A failed listing ends in the same not-found error as an unlisted name.
  if (auto devices = host.devices()) {
    for (const auto& d : devices.value()) {
      if (!has_configs(d, pcmio::Direction::Input)) continue;
      auto n = d.name();
      if (n && n.value() == name) return d;
    }
  }
  return Error{not_found_text(name)};
}

std::optional<pcmio::Device> find_device_by_uid(const std::vector<pcmio::Device>& devices, const std::string& uid) {
  for (const auto& d : devices)
    if (d.uid() == uid) return d;
  return std::nullopt;
}

}  // namespace morva::audio::host
