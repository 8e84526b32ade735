// The telemetry thread "morva-telemetry": every 16 ms it sends the render side's queued events and
// the latest snapshot to the page as `audio://event`, reopens streams that died, fires the
// watchdog when the renderer has been silent for more than 3 s (at most once every 10 s), and
// retries routes that have no stream: every 0.5 s a route that had one, every 600th open tick the
// others.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/host/engine.h"
#include "audio/overflow.h"
#include "audio/pcm.h"
#include "morva/shell/app.h"

namespace morva::audio::host {

constexpr std::uint64_t kTelemetryPeriodNs = 16'000'000;
constexpr std::uint64_t kWatchdogSilenceNs = 3'000'000'000ull;
constexpr std::uint64_t kWatchdogIntervalNs = 10'000'000'000ull;
constexpr std::uint64_t kRouteCheckTicks = 600;
// A route that had a stream and has none (its device or server went away and the immediate
// reopen failed) is retried this often, so sound is back soon after the device answers again.
constexpr std::uint64_t kLostRouteRetryNs = 500'000'000;

struct TelemetryCounters {
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> open_ticks{0};
  // The overflow counts last reported (telemetry thread only).
  OverflowCounts reported_overflows{};
};
// The process-wide counters of the thread.
TelemetryCounters& telemetry_counters();

// The payload of `audio://event` (32-bit values from their 32-bit value, non-finite as null).
shell::Json audio_event_json(const AudioEvent& event);
// Emits one event to every window. Thread-safe: yes.
void emit_audio_event(shell::EventEmitter& events, const AudioEvent& event);

// What one tick did (for tests).
struct TickReport {
  bool closed = false;
  bool repaired_dead = false;
  bool watchdog_fired = false;
  bool repaired_routes = false;
  std::size_t emitted = 0;
};

// One tick after its sleep on a live engine: events and the snapshot to the page, overflow
// counts that changed as a debug line, dead-stream repair, the watchdog and the route retry.
// `page` may be null (nothing emitted).
TickReport telemetry_tick(const std::shared_ptr<AudioEngine>& engine, shell::EventEmitter* page,
                          TelemetryCounters& counters);

// The thread body: returns when the engine is gone.
void telemetry_loop(std::weak_ptr<AudioEngine> engine, std::shared_ptr<shell::EventEmitter> events);

}  // namespace morva::audio::host
