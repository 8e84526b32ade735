// The microphone permission commands, run inside the dispatcher on the main thread.
#pragma once

#include <chrono>
#include <optional>

#include "dispatch.h"
#include "tcc.h"

namespace morva {

struct MicPermission {
  bool supported = false;
  std::optional<bool> granted;  // null while undecided or unknown
};

Json to_json(const MicPermission& p);

MicPermission mic_permission_status(const tcc::TccApi& api);
shell::Result<MicPermission> mic_permission_request(App& app, const tcc::TccApi& api,
                                                    std::chrono::steady_clock::duration timeout);
// Starts `program` with the privacy settings address, without waiting for it.
shell::Result<void> open_mic_settings(const char* program);

inline constexpr const char* kMicSettingsUrl = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
inline constexpr auto kMicRequestTimeout = std::chrono::seconds(120);

// Command bodies.
void audio_mic_permission_status(Invocation& inv, App& app);
void audio_mic_permission_request(Invocation& inv, App& app);
void audio_open_mic_settings(Invocation& inv, App& app);

}  // namespace morva
