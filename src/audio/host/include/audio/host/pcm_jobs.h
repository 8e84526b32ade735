// Background jobs that bring decoded audio to the engine rate: a prime job decodes a file from its
// path, resamples, caches and installs it into the sources waiting for it; a resample job brings
// audio cached at another rate to the engine rate. Each runs on a detached thread of its own
// ("morva-prime", "morva-resample") and takes the worker lock only for short steps.
#pragma once

#include <memory>
#include <string>

#include "audio/host/engine.h"
#include "audio/pcm.h"

namespace morva::audio::host {

void spawn_prime_thread(const std::shared_ptr<AudioEngine>& engine, const std::string& path);
void spawn_resample_thread(const std::shared_ptr<AudioEngine>& engine, const std::string& key,
                           std::shared_ptr<const DecodedPcm> pcm);

// The job bodies, on the calling thread (the spawned threads run these).
void run_prime_job(const std::shared_ptr<AudioEngine>& engine, const std::string& path);
void run_resample_job(const std::shared_ptr<AudioEngine>& engine, const std::string& key,
                      const std::shared_ptr<const DecodedPcm>& pcm);

}  // namespace morva::audio::host
