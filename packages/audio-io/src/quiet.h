// The ALSA and JACK libraries print their own diagnostics on standard error (PortAudio's device
// probing alone writes dozens of lines on a machine without a sound card). The device layer reports
// through its errors instead, so it routes both libraries' message hooks to nothing.
#pragma once

namespace pcmio::detail {

// Installs the silent hooks once for the process. Thread-safe: yes.
void quiet_audio_libraries();

}  // namespace pcmio::detail
