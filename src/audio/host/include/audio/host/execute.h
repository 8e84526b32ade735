// Executing worker commands on the engine: Start, Apply, the timed operations, Resume, Close,
// UploadPcm, SetBufferSize and Latency. Runs on the audio worker thread only.
#pragma once

#include <memory>

#include "audio/host/engine.h"
#include "audio/host/worker_channel.h"

namespace morva::audio::host {

WorkerReply dispatch_command(const std::shared_ptr<AudioEngine>& engine, WorkerCommand& command);

// The parts, for tests.
ApplyResult apply_spec(const std::shared_ptr<AudioEngine>& engine, const WireGraphSpec& spec);
WorkerReply upload_pcm(const std::shared_ptr<AudioEngine>& engine, UploadPcmCommand& upload);
LatencyInfo latency_info(AudioEngine& engine);
void close_engine(AudioEngine& engine);

}  // namespace morva::audio::host
