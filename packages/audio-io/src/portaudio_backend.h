// ALSA through PortAudio. PortAudio is started once for the process and never terminated: its
// device list is the one it found then. (PortAudio 19.6 cannot be terminated or restarted safely
// once a JACK server it connected to has gone away, and it cannot rescan while any of its streams
// is open; its JACK host API is not used, JACK has a backend of its own.)
#pragma once

#include <memory>
#include <vector>

#include "backend.h"

namespace pcmio::detail {

// Every ALSA device PortAudio found, in its order. Empty without a sound card.
std::vector<std::shared_ptr<DeviceBackend>> alsa_devices();
// PortAudio's default ALSA device of the direction; null when there is none.
std::shared_ptr<DeviceBackend> alsa_default_device(Direction direction);

}  // namespace pcmio::detail
