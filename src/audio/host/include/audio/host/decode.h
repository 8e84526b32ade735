// Decoding an audio file into planar 32-bit float audio (the first two channels) with FFmpeg,
// opened only through the `file` protocol, the container probed with the path's extension as a
// hint, the decoder flushed at the end of the file.
//
// Thread-safe: yes. Realtime-safe: no.
#pragma once

#include <string>

#include "audio/pcm.h"
#include "audio/result.h"

namespace morva::audio::host {

// The file's audio at its own rate; the error is the job's message ("open …: …", "probe …: …",
// "no audio track in …", "decoder for …: …", "packet …: …", "decode …: …",
// "stream parameters changed mid-file in …", "no audio frames decoded from …", "empty decode of …").
Result<DecodedPcm> decode_file(const std::string& path);

}  // namespace morva::audio::host
