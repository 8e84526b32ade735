// JACK through libjack: a device is a JACK client's group of audio ports ("system" for the
// server's own device), its output channels the ports it plays (we write into), its input channels
// the ports it captures (we read from). Every stream is a JACK client of its own, so one stream's
// end never disturbs another and a stream opens again once a restarted server answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace pcmio::detail {

// Every JACK device now, in the server's port order; empty when no server answers.
std::vector<std::shared_ptr<DeviceBackend>> jack_devices();
// The first device with physical ports of the direction; null when there is none.
std::shared_ptr<DeviceBackend> jack_default_device(Direction direction);

}  // namespace pcmio::detail
