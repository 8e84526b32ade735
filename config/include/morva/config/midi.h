// The application's MIDI options: the name its MIDI client registers with the system.
#pragma once

namespace morva::config {

inline constexpr const char* kMidiClientName = "morva";

}  // namespace morva::config
