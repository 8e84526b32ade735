/*
 * Builds an engine from a device host and a clock, takes it down again, and provides the
 * clock-dependent sleep. The system environment pairs the real host with the system clock; the
 * clock's concrete type decides how the sleep waits.
 */
#include "audio/host/engine.h"

#include <pthread.h>

#include <thread>

#include "morva/config/audio.h"

namespace morva::audio::host {

pcmio::Host system_audio_host() { return pcmio::system_host({.client_name = config::kAudioClientName}); }

HostEnvironment system_environment() {
  return HostEnvironment{system_audio_host(), std::make_shared<SystemMonotonic>(), true};
}

AudioEngine::AudioEngine(HostEnvironment env)
    : host(std::move(env.host)), ctx(std::make_shared<EngineContext>(std::move(env.clock))) {}

AudioEngine::~AudioEngine() {
  // Streams first, with no lock held: their drops wait for callbacks that may wait for the ring locks.
  std::map<std::string, OpenStream> outs;
  // Both maps outlive the lock blocks and die at the end of this body, captures first, while the
  // engine's members still exist.
  std::map<std::string, CaptureStream> ins;
  {
    std::lock_guard lock(output_streams_mutex);
    outs.swap(output_streams);
  }
  {
    std::lock_guard lock(input_streams_mutex);
    ins.swap(input_streams);
  }
}

bool is_system_clock(const MonotonicSource& clock) { return dynamic_cast<const SystemMonotonic*>(&clock) != nullptr; }

void sleep_for_clock(const MonotonicSource& clock, std::uint64_t duration_ns, const std::function<bool()>& stop) {
  const std::uint64_t deadline = clock.now_ns() + duration_ns;
  if (is_system_clock(clock)) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(duration_ns));
    return;
  }
  while (clock.now_ns() < deadline && !(stop && stop())) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// A longer name would make the call fail and leave the thread's old name in place.
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace morva::audio::host
