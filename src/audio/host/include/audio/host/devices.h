// Audio devices by name: the listings the page shows and the lookups of routes. "default" stands
// for the system default device of a direction; any other name is looked up in list order.
//
// Thread-safe: yes (no state; each call asks the device layer afresh). Realtime-safe: no.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pcmio/host.h>

#include "audio/result.h"
#include "morva/shell/json.h"

namespace morva::audio::host {

struct AudioDeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  std::uint16_t channels = 2;  // "outChannels" or "inChannels"
};

std::vector<AudioDeviceInfo> list_output_devices(const pcmio::Host& host);
std::vector<AudioDeviceInfo> list_input_devices(const pcmio::Host& host);
std::optional<AudioDeviceInfo> device_entry(const pcmio::Device& device, const std::optional<std::string>& default_name,
                                            pcmio::Direction direction);
shell::Json device_list_json(const std::vector<AudioDeviceInfo>& list, pcmio::Direction direction);

struct FoundOutput {
  pcmio::Device device;
  bool fallback = false;  // the requested name is not listed: `device` is the default device
};
Result<FoundOutput> find_output_device(const pcmio::Host& host, const std::string& name);
Result<pcmio::Device> find_input_device(const pcmio::Host& host, const std::string& name);
// The first device whose unique id equals `uid`.
std::optional<pcmio::Device> find_device_by_uid(const std::vector<pcmio::Device>& devices, const std::string& uid);

std::string not_found_text(const std::string& name);

}  // namespace morva::audio::host
