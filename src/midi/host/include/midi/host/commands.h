// The MIDI commands: listings (tasks), and connects, disconnects and sends, which the dispatcher
// queues in call order and which run on the task runtime (the connection jobs on the main thread).
#pragma once

#include <span>

#include "dispatch.h"

namespace morva::midi {

std::span<const CommandEntry> midi_commands();

}  // namespace morva::midi
