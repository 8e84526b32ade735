// The application's audio options: the name its clients register with a sound server.
#pragma once

namespace morva::config {

inline constexpr const char* kAudioClientName = "morva";

}  // namespace morva::config
