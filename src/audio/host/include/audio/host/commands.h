// The audio commands of the page: their argument readers, the requests they send to the audio
// worker, and the command table the dispatcher routes them through.
#pragma once

#include <span>

#include "dispatch.h"

namespace morva::audio::host {

// audio_start … audio_list_inputs and audio_upload_pcm, in the dispatcher's table form.
std::span<const CommandEntry> audio_commands();

}  // namespace morva::audio::host
