// ALSA through PortAudio (its JACK host API is not used: JACK has a backend of its own).
//
// PortAudio reads its device list when it starts, so the list is refreshed by restarting it: at a
// listing, when no PortAudio stream is open and the last restart is at least half a second old.
// PortAudio 19.6 aborts the process when it is terminated after a JACK server that it connected to
// went away, so a session that connected to JACK keeps a sentinel JACK client; once the sentinel
// has seen the server go, that session is never restarted and the ALSA list stays as it was.
#pragma once

#include <memory>
#include <vector>

#include "backend.h"

namespace pcmio::detail {

// Every ALSA device PortAudio finds, in its order. Empty without a sound card.
std::vector<std::shared_ptr<DeviceBackend>> alsa_devices();
// PortAudio's default ALSA device of the direction; null when there is none.
std::shared_ptr<DeviceBackend> alsa_default_device(Direction direction);

}  // namespace pcmio::detail
