// The `audio://event` payloads and the telemetry thread's stream care (dead streams, the
// watchdog, the route check), one tick at a time on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/host/reconcile.h"
#include "audio/host/telemetry.h"
#include "alloc_counter.h"
#include "host_fixture.h"
#include "overflow_check.h"

using namespace morva;
using namespace morva::audio;
using namespace morva::audio::host;
using morva::test::DebugLines;
using morva::test::route;
using morva::test::virtual_device;

namespace {

// n zeros as the writer spells them: "0.0" for floats, "0" for bytes.
std::string zeros(std::size_t n, const char* zero = "0.0") {
  std::string s;
  // The comma goes before each element except the first, so n = 3 gives "0.0,0.0,0.0". n = 0 gives
  // an empty string, which would leave a stray comma where the caller writes its own separator.
  for (std::size_t i = 0; i < n; ++i) s += (i ? std::string(",") : std::string()) + zero;
  return s;
}

// Compares whole strings, so a change in key order, number spelling or array length fails here as
// surely as a wrong value.
TEST(AudioEvent, GoldenPayloads) {
  EXPECT_EQ(shell::to_json_text(audio_event_json(SourceEnded{"deck-a:source"})),
            R"({"type":"source-ended","sourceId":"deck-a:source"})");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Telemetry t;
  // NaN and both infinities are expected as null, since JSON has no spelling for them. The inf in
  // master_level_l and the nan in scope_l[1] check the same rule for a plain field and an array
  // element.
  t.snapshot.entries.push_back({"deck-a:source", 12.5, 0.1f, nan, -inf});
  t.snapshot.master_level = 0.3f;
  t.snapshot.master_level_l = inf;
  // Floats are expected in their short float spelling: 0.1f as 0.1 rather than the longer digits
  // of its double value, and this one as 1e-07.
  t.snapshot.master_level_r = 1e-7f;
  t.snapshot.scope_l[0] = 0.1f;
  t.snapshot.scope_l[1] = nan;
  // The last index is set to pin the array length: 511 zeros and -0.25 make 512 samples. Likewise
  // 2 + 510 for scope_l, 1 + 255 = 256 spectrum bins and 127 + 1 = 128 deck bins.
  t.snapshot.scope_r[511] = -0.25f;
  t.snapshot.spectrum[0] = 255;
  DeckSpectrum d;
  d.deck = "deck-a";
  d.bins[127] = 7;
  t.snapshot.deck_spectra.push_back(d);
  t.host_clock = 3.25;
  t.snapshot.block_clock = 3.2375;
  const std::string expected = std::string(R"({"type":"telemetry","entries":[{"sourceId":"deck-a:source","position":12.5,)") +
                               R"("level":0.1,"levelL":null,"levelR":null}],"masterLevel":0.3,"masterLevelL":null,)" +
                               R"("masterLevelR":1e-07,"scope":{"time_l":[0.1,null,)" + zeros(510) + R"(],"time_r":[)" +
                               zeros(511) + R"(,-0.25],"spectrum":[255,)" + zeros(255, "0") +
                               R"(]},"hostClock":3.25,"blockClock":3.2375,"deckSpectra":[{"deck":"deck-a","bins":[)" + zeros(127, "0") + R"(,7]}]})";
  EXPECT_EQ(shell::to_json_text(audio_event_json(t)), expected);

  // The clocks follow the null rule too; only this field is searched for, as the rest is compared
  // above.
  t.host_clock = std::nan("");
  EXPECT_NE(shell::to_json_text(audio_event_json(t)).find(R"("hostClock":null)"), std::string::npos);
}

// An engine on a virtual host with one device and one open route. Member order matters: engine is
// built from virt and clock, so both must be declared before it, and they are destroyed after it
// releases its reference.
struct Watched {
  pcmio::VirtualHost virt{{virtual_device("A")}};
  std::shared_ptr<ManualMonotonic> clock = std::make_shared<ManualMonotonic>(0);
  std::shared_ptr<AudioEngine> engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), clock, false});
  TelemetryCounters counters;
  std::vector<OutputSpec> routes{route("mix:out", "A")};

  Watched() {
    counters.open_ticks = 1;  // keep the route check out of the way
    {
      // The routes are recorded as the last spec as well as opened, because the tick's repair
      // reconciles against that spec. The mutex is released before ensure_streams runs.
      std::lock_guard lock(engine->ctx->worker_mutex);
      engine->ctx->worker.last_outputs = routes;
    }
    ensure_streams(engine, routes, {});
  }
  // The pointer serves as an identity to compare across ticks, null when the route has no stream.
  // A tick may replace the stream, so an older pointer must not be dereferenced.
  const pcmio::Stream* renderer() {
    std::lock_guard lock(engine->output_streams_mutex);
    auto it = engine->output_streams.find("mix:out");
    return it == engine->output_streams.end() ? nullptr : it->second.stream.get();
  }
  // Engine time `at` seconds, the renderer last heard `silent` seconds (+ extra ns) before.
  TickReport tick_at(double at, double silent, std::uint64_t extra_ns = 0) {
    // All times become whole nanoseconds, and extra_ns is added as an integer to keep the
    // threshold exact: at = 20, silent = 3, extra = 1 stores 16999999999, a silence of 3000000001
    // ns. silent plus extra must not exceed at, or the unsigned subtraction wraps.
    const auto at_ns = static_cast<std::uint64_t>(at * 1e9);
    clock->set_ns(at_ns);
    engine->ctx->last_render_ns.store(at_ns - static_cast<std::uint64_t>(silent * 1e9) - extra_ns);
    return telemetry_tick(engine, nullptr, counters);
  }
};

TEST(Watchdog, FiresOnlyPastThreeSecondsOfSilenceAndAtMostEveryTenSeconds) {
  // The rows share one engine, so their order counts: the firing at 20 s sets the start for the
  // next ones. 29.9 is 9.9 s later and stays quiet, 30.0 is exactly 10 s later and fires. The
  // pause limit is thus inclusive, while the silence limit is not: exactly 3 s does not fire.
  struct Step {
    const char* name;
    double at, silent;
    std::uint64_t extra_ns;
    bool fires;
  } steps[] = {
      {"the engine has not run 10 s yet", 9.0, 5.0, 0, false},
      {"exactly 3 s silent", 20.0, 3.0, 0, false},
      {"3 s and 1 ns silent", 20.0, 3.0, 1, true},
      {"5 s after a firing", 25.0, 4.0, 0, false},
      {"9.9 s after a firing", 29.9, 4.0, 0, false},
      {"10 s after a firing", 30.0, 4.0, 0, true},
      {"rendering again", 45.0, 0.016, 0, false},
  };
  Watched w;
  DebugLines dbg;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Read anew for each row, because a firing replaces the stream that the earlier rows saw.
    const auto before = w.renderer();
    auto r = w.tick_at(s.at, s.silent, s.extra_ns);
    EXPECT_EQ(r.watchdog_fired, s.fires);
    if (s.fires) {
      EXPECT_NE(w.renderer(), before);  // every stream flagged dead and reopened once
      auto lines = dbg.take();
      std::vector<std::string> care;
      for (auto& l : lines)
        if (l.find("watchdog") != std::string::npos || l.find("telemetry: dead") != std::string::npos) care.push_back(l);
      // Both lines come from one tick: the watchdog flags the streams first, and the dead-stream
      // repair then picks them up without waiting for the next tick.
      ASSERT_EQ(care.size(), 2u);
      EXPECT_EQ(care[0],
                "[morva:dbg] watchdog: renderer expected but silent (zombie device?) \xE2\x80\x94 flagging all streams "
                "dead, reopening");
      EXPECT_EQ(care[1],
                "[morva:dbg] telemetry: dead stream(s) \xE2\x80\x94 re-running reconciliation against the last spec");
      EXPECT_EQ(dbg.with("ensure_streams: renderer=").size(), 0u);  // taken above
    } else {
      EXPECT_EQ(w.renderer(), before);
    }
  }
}

TEST(Watchdog, StaysQuietWithoutRoutesOrWhileClosed) {
  Watched w;
  {
    std::lock_guard lock(w.engine->ctx->worker_mutex);
    // A route to "none" needs no renderer, so 5 s of silence at 20 s must not count as a fault.
    w.engine->ctx->worker.last_outputs = {route("mix:out", "none")};
  }
  EXPECT_FALSE(w.tick_at(20, 5).watchdog_fired);
  {
    // The real route is put back so that being closed is the only thing left to hold the watchdog:
    // 5 s of silence at 40 s would otherwise fire.
    std::lock_guard lock(w.engine->ctx->worker_mutex);
    w.engine->ctx->worker.last_outputs = w.routes;
  }
  w.engine->ctx->closed = true;
  auto r = w.tick_at(40, 5);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.watchdog_fired);
}

TEST(TelemetryTick, RepairsDeadStreamsAndRetriesMissingRoutesEvery600thOpenTick) {
  Watched w;
  // The tick comes at 1 s with no silence, far from the watchdog's limits, so the new stream can
  // only come from the dead-stream repair.
  w.virt.inject_error("A", pcmio::Error{pcmio::ErrorKind::HostUnavailable, "server gone"});
  const auto before = w.renderer();
  auto r = w.tick_at(1, 0);
  EXPECT_TRUE(r.repaired_dead);
  EXPECT_NE(w.renderer(), before);

  // A route whose device is not listed: retried only on open ticks that are multiples of 600.
  {
    std::lock_guard lock(w.engine->ctx->worker_mutex);
    w.engine->ctx->worker.last_outputs = {route("mix:out", "A"), route("monitor", "Later")};
  }
  // The counter is set by hand to avoid running hundreds of ticks: 2 is no multiple of 600, while
  // 600 and 1200 are.
  w.counters.open_ticks = 2;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(w.tick_at(2, 0).repaired_routes);
  w.counters.open_ticks = 600;
  // repaired_routes reports the attempt, not its success: "Later" is still not listed here. The
  // stream itself is checked after the device has been added.
  EXPECT_TRUE(w.tick_at(3, 0).repaired_routes);
  testing::internal::GetCapturedStderr();
  w.virt.add_device(virtual_device("Later"));
  w.counters.open_ticks = 1200;
  EXPECT_TRUE(w.tick_at(4, 0).repaired_routes);
  std::lock_guard lock(w.engine->output_streams_mutex);
  EXPECT_EQ(w.engine->output_streams.count("monitor"), 1u);
}

// A route whose device went away (a JACK server killed) and whose immediate reopen failed is
// retried every 0.5 s of engine time, so sound is back within half a second of the device.
TEST(TelemetryTick, ARouteThatLostItsStreamIsRetriedEveryHalfSecond) {
  Watched w;
  w.tick_at(0.5, 0);
  ASSERT_NE(w.renderer(), nullptr);
  testing::internal::CaptureStderr();
  w.virt.remove_device("A");
  EXPECT_TRUE(w.tick_at(1.0, 0).repaired_dead);
  EXPECT_EQ(w.renderer(), nullptr);  // the immediate reopen failed
  std::vector<double> retried;
  double t = 1.0;
  // 100 ticks of 16 ms cover 1.6 s, enough for three retries. open_ticks starts at 1, so this run
  // stays well short of the 600th-tick check and the retries seen are the half-second ones.
  for (int i = 0; i < 100; ++i) {
    t += 0.016;
    if (w.tick_at(t, 0).repaired_routes) retried.push_back(t);
  }
  ASSERT_GE(retried.size(), 3u);
  for (std::size_t i = 1; i < retried.size(); ++i) {
    // Retries can only fall on ticks: 31 ticks are 0.496 s, too early, so the gap is 32 ticks or
    // 0.512 s. Hence the upper bound of one extra tick; 1e-9 absorbs rounding in the summed times.
    EXPECT_GE(retried[i] - retried[i - 1], 0.5 - 1e-9);
    EXPECT_LE(retried[i] - retried[i - 1], 0.5 + 0.016 + 1e-9);
  }
  w.virt.add_device(virtual_device("A"));
  // The wait is measured from the last tick before the device returned. The 2 s cap in the loop
  // lets a route that never recovers fail the test instead of hanging it.
  const double back = t;
  while (!w.renderer() && t < back + 2) w.tick_at(t += 0.016, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(w.renderer(), nullptr);
  EXPECT_LE(t - back, 0.5 + 0.016 + 1e-9);
}

TEST(TelemetryTick, TakesEventsAndDiscardsThemWhileClosed) {
  Watched w;
  // Queued before the engine closes, so the empty list below shows that a closed tick still drains
  // events instead of letting them pile up.
  w.engine->ctx->events.push_source_ended("a:source");
  w.engine->ctx->closed = true;
  EXPECT_TRUE(w.tick_at(1, 0).closed);
  EXPECT_TRUE(w.engine->ctx->events.take_all().empty());
}

// A source-ended event that finds the list full is dropped and counted, never grown on the
// render thread; the telemetry thread reports changed counts once, and taking the events frees
// their slots.
TEST(TelemetryTick, ReportsOverflowCountsOnceWhenTheyChange) {
  Watched w;
  DebugLines lines;
  // The overflow counts are shared beyond this engine, so drops from earlier tests are marked as
  // reported, and the checks below use differences from before.
  w.counters.reported_overflows = overflow_counts();
  const std::uint64_t before = overflow_counts()[static_cast<std::size_t>(Overflow::SourceEndedEvents)];
  EventList& events = w.engine->ctx->events;
  {
    // Both strings are built before the allocation counter starts, so only the pushes are
    // measured. long_id is one byte over the limit.
    const std::string long_id(EventList::kReservedIdBytes + 1, 'x'), id = "deck-2:source";
    // Leaves exactly one slot free. The oversized id must not use it up, or the following push
    // would be dropped as well and the count would rise by 3 instead of 2.
    for (std::size_t k = 0; k + 1 < EventList::kReservedSlots; ++k) events.push_source_ended("deck-1:source");
    morva::test::AllocationCounter counter;
    events.push_source_ended(long_id);  // too long for its slot
    events.push_source_ended(id);       // the last slot
    events.push_source_ended(id);       // no slot left
    EXPECT_EQ(counter.allocations(), 0u);
  }
  EXPECT_EQ(overflow_counts()[static_cast<std::size_t>(Overflow::SourceEndedEvents)], before + 2);
  w.tick_at(1, 0);
  auto reported = lines.with("[morva:dbg] telemetry: overflows ");
  ASSERT_EQ(reported.size(), 1u);
  // Including the next key makes the number match in full: "events=2" alone would also be found in
  // "events=23".
  EXPECT_NE(reported[0].find("events=" + std::to_string(before + 2) + " due_ops="), std::string::npos) << reported[0];
  w.tick_at(1.016, 0);
  EXPECT_TRUE(lines.with("[morva:dbg] telemetry: overflows ").empty());
  // The ticks took every event: the list holds a full set again.
  for (std::size_t k = 0; k < EventList::kReservedSlots; ++k) events.push_source_ended("deck-1:source");
  EXPECT_EQ(events.take_all().size(), EventList::kReservedSlots);
  EXPECT_EQ(overflow_counts()[static_cast<std::size_t>(Overflow::SourceEndedEvents)], before + 2);
  morva::test::accept_overflows();
}

}  // namespace
