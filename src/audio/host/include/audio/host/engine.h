// The audio host's engine: the shared render state of the audio graph (`EngineContext`) together
// with what only the host touches — the open output and capture streams, the failures already
// logged, the reconciliation lock and the watchdog's last firing — and the device host and clock
// the engine runs on. The worker owns it by a strong reference. The telemetry thread holds it
// weakly (it ends with the engine); the stream-open threads and the decode and resample jobs
// hold it strongly until they finish, so what they install never lands in a freed engine.
//
// Lock order: `reconcile_lock` before everything else and only inside stream reconciliation; the
// worker lock (ctx->worker_mutex) before any map lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <functional>
#include <string>
#include <unordered_map>

#include <pcmio/host.h>
#include <pcmio/stream.h>

#include "audio/engine_clock.h"
#include "audio/engine_state.h"
#include "audio/render_main.h"

namespace morva::audio::host {

// What an engine runs on: the device host and the monotonic clock. The program uses the system
// host and clock; tests give the virtual host and a manual clock.
struct HostEnvironment {
  pcmio::Host host;
  std::shared_ptr<const MonotonicSource> clock;
  // Whether the worker starts the telemetry thread (tests that drive ticks by hand turn it off).
  bool telemetry_thread = true;
};

// The program's system audio host, its clients named as the application says.
pcmio::Host system_audio_host();
HostEnvironment system_environment();

// One open output stream (the record kept per bus). Dropping it stops and closes the stream.
struct OpenStream {
  std::string device;
  std::unique_ptr<pcmio::Stream> stream;
  pcmio::DeadFlag dead;
  double sample_rate = 0;
  std::uint32_t requested_frames = 0;
  bool renderer = false;
  // The device channels the bus plays on; reconciliation sets them, the stream's callback reads.
  std::shared_ptr<DevicePair> device_pair = std::make_shared<DevicePair>();
  // Facts of the device kept when the stream opened, so `audio_latency` answers without listing
  // devices (which opens JACK clients) under the streams' lock.
  std::optional<pcmio::BufferSizeRange> buffer_range;
  std::optional<std::uint32_t> device_latency_frames;
};

// One open capture stream (the record kept per input anchor).
struct CaptureStream {
  std::string device;
  std::unique_ptr<pcmio::Stream> stream;
  pcmio::DeadFlag dead;
  double sample_rate = 0;
  std::size_t left = 0, right = 1;
  std::uint32_t requested_frames = 0;
};

struct AudioEngine {
  explicit AudioEngine(HostEnvironment env);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  const MonotonicSource& clock() const { return *ctx->clock; }

  pcmio::Host host;
  std::shared_ptr<EngineContext> ctx;

  // Reconciliation's own copy of the bus-ring table (under `reconcile_lock`); the callbacks read
  // the copy in ctx, which reconciliation swaps in whole.
  std::unordered_map<std::string, std::shared_ptr<StereoRing>> bus_rings_plan;

  // The stream tables: changed by reconciliation (the worker, or the telemetry thread repairing),
  // one at a time under `reconcile_lock`; read by latency queries and the watchdog.
  std::mutex output_streams_mutex;
  std::map<std::string, OpenStream> output_streams;
  std::mutex input_streams_mutex;
  std::map<std::string, CaptureStream> input_streams;
  // Open failures already logged once (reconciliation).
  std::mutex reported_failures_mutex;
  std::set<std::string> reported_failures;
  std::mutex reconcile_lock;
  std::atomic<std::uint64_t> last_watchdog_ns{0};  // telemetry thread only
  // The ticking thread only: routes ("out:" or "in:" + id) that have had a stream while
  // configured, and when a route that lost its stream was last retried.
  std::set<std::string> routes_with_stream;
  std::uint64_t lost_route_retry_ns = 0;
};

// The engine sample rate: the renderer stream's rate, else the default output device's current
// rate, else 48000. Takes the output_streams lock itself.
double engine_sample_rate(AudioEngine& engine);

// Drops streams outside every lock: callers move records out of a table under its lock and let
// this destroy them after the lock is released (a stream's drop waits for its callback).
template <class Map>
void drop_outside_lock(Map&& taken) {
  Map sink = std::move(taken);
  sink.clear();
}

// Clock-aware waiting: on the system clock a real timed wait; on any other clock (a manual one in
// tests) short real sleeps until that clock reaches the deadline, so time moves only when the test
// moves it.
bool is_system_clock(const MonotonicSource& clock);

template <class Pred>
bool wait_until(const MonotonicSource& clock, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::uint64_t deadline_ns, Pred pred) {
  const bool system = is_system_clock(clock);
  while (!pred()) {
    const std::uint64_t now = clock.now_ns();
    if (now >= deadline_ns) return false;
    if (system) cv.wait_for(lock, std::chrono::nanoseconds(deadline_ns - now));
    else cv.wait_for(lock, std::chrono::microseconds(500));
  }
  return true;
}

// Sleeps until the clock reaches the deadline or `stop()` answers true.

void sleep_for_clock(const MonotonicSource& clock, std::uint64_t duration_ns, const std::function<bool()>& stop);

// Sets the thread's name (the first 15 bytes; Linux allows no more).
void name_this_thread(const std::string& name);

}  // namespace morva::audio::host
