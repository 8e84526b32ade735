/*
 * Drains the engine's queued events and newest snapshot, sends them to the page as JSON, and
 * reopens device streams that have stopped working. telemetry_loop wakes once per period and runs
 * one telemetry_tick, holding the engine only weakly while it sleeps. A tick looks for a dead
 * stream, then a silent renderer, then a configured route without a stream, and a repair by one
 * check skips those after it. The repairs share one path, which runs ensure_streams again on the
 * worker's last specs. Emission comes last, and a closed engine ends the tick before both repair
 * and emission.
 */
#include "audio/host/telemetry.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "audio/debug_log.h"
#include "audio/host/reconcile.h"

namespace morva::audio::host {

// The static is built on the first call, and C++ makes that first call thread-safe; later callers
// get the same object.
TelemetryCounters& telemetry_counters() {
  static TelemetryCounters counters;
  return counters;
}

namespace {

// A 32-bit value as the JSON number of its own shortest decimal form.
shell::Json f32(float x) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(x)) return nullptr;
  char buf[32];
  // 0.1f is written as "0.1" and read back as the double 0.1; widening the float directly would
  // give 0.10000000149011612. One byte is held back because to_chars writes no terminator and
  // strtod needs one.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, x);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

shell::Json f64(double x) { return std::isfinite(x) ? shell::Json(x) : shell::Json(nullptr); }

}  // namespace

shell::Json audio_event_json(const AudioEvent& event) {
  shell::Json j = shell::Json::object();
  if (const auto* e = std::get_if<SourceEnded>(&event)) {
    j["type"] = "source-ended";
    j["sourceId"] = e->source_id;
    return j;
  }
  // Anything that is not SourceEnded must be Telemetry here: std::get throws
  // std::bad_variant_access for another alternative.
  const auto& t = std::get<Telemetry>(event);
  const TelemetrySnapshot& s = t.snapshot;
  j["type"] = "telemetry";
  shell::Json entries = shell::Json::array();
  for (const auto& e : s.entries) {
    shell::Json o = shell::Json::object();
    o["sourceId"] = e.source_id;
    o["position"] = f64(e.position);
    o["level"] = f32(e.level);
    o["levelL"] = f32(e.level_l);
    o["levelR"] = f32(e.level_r);
    entries.push_back(std::move(o));
  }
  j["entries"] = std::move(entries);
  j["masterLevel"] = f32(s.master_level);
  j["masterLevelL"] = f32(s.master_level_l);
  j["masterLevelR"] = f32(s.master_level_r);
  shell::Json scope = shell::Json::object();
  shell::Json tl = shell::Json::array(), tr = shell::Json::array(), sp = shell::Json::array();
  for (float x : s.scope_l) tl.push_back(f32(x));
  for (float x : s.scope_r) tr.push_back(f32(x));
  for (auto b : s.spectrum) sp.push_back(b);
  scope["time_l"] = std::move(tl);
  scope["time_r"] = std::move(tr);
  scope["spectrum"] = std::move(sp);
  j["scope"] = std::move(scope);
  j["hostClock"] = f64(t.host_clock);
  j["blockClock"] = f64(s.block_clock);
  shell::Json decks = shell::Json::array();
  for (const auto& d : s.deck_spectra) {
    shell::Json o = shell::Json::object();
    o["deck"] = d.deck;
    shell::Json bins = shell::Json::array();
    for (auto b : d.bins) bins.push_back(b);
    o["bins"] = std::move(bins);
    decks.push_back(std::move(o));
  }
  j["deckSpectra"] = std::move(decks);
  return j;
}

void emit_audio_event(shell::EventEmitter& events, const AudioEvent& event) {
  events.emit("audio://event", audio_event_json(event));
}

namespace {

// The specs are copied under worker_mutex and the lock is dropped before ensure_streams runs, so
// reconciliation works on copies that later changes to the worker's state cannot touch.
void repair(const std::shared_ptr<AudioEngine>& engine, const char* message) {
  std::vector<OutputSpec> outs;
  std::vector<InputSpec> ins;
  {
    std::lock_guard lock(engine->ctx->worker_mutex);
    outs = engine->ctx->worker.last_outputs;
    ins = engine->ctx->worker.last_inputs;
  }
  debug_line("%s", message);
  ensure_streams(engine, outs, ins);
}

constexpr const char* kDeadMessage =
    "[morva:dbg] telemetry: dead stream(s) \xE2\x80\x94 re-running reconciliation against the last spec";
constexpr const char* kRouteMessage =
    "[morva:dbg] telemetry: configured route(s) have no stream (device not listed) \xE2\x80\x94 retrying reconciliation";

template <class Map>
bool any_dead(std::mutex& m, const Map& map) {
  // The lock ends with the call, so the answer describes that moment only.
  std::lock_guard lock(m);
  for (const auto& [k, s] : map)
    if (s.dead->load()) return true;
  return false;
}

template <class Map>
void flag_all_dead(std::mutex& m, Map& map) {
  std::lock_guard lock(m);
  // Only the flag changes and the entries stay in the map. any_dead reads the same flag, so a
  // stream still flagged at the next tick causes another repair.
  for (auto& [k, s] : map) s.dead->store(true);
}

// The real-time threads' overflow counts, when they changed since the last report.
void report_overflows(TelemetryCounters& counters) {
  const OverflowCounts now = overflow_counts();
  if (now == counters.reported_overflows) return;
  counters.reported_overflows = now;
  // Prints the current counts, not the difference from the last report.
  debug_line("[morva:dbg] telemetry: overflows %s", describe_overflows(now).c_str());
}

}  // namespace

// With a null page the events and snapshot are still taken and repairs still run, but nothing is
// emitted.
TickReport telemetry_tick(const std::shared_ptr<AudioEngine>& engine, shell::EventEmitter* page,
                          TelemetryCounters& counters) {
  TickReport report;
  AudioEngine& e = *engine;
  {
    // Messages that found the render queue full move on as the callback empties it.
    std::lock_guard lock(e.ctx->worker_mutex);
    e.ctx->handover.flush_backlog();
  }
  // Taken before the closed check, so a closed engine's queue is emptied too.
  std::vector<AudioEvent> events = e.ctx->events.take_all();
  const bool closed = e.ctx->closed.load();
  std::optional<TelemetrySnapshot> snapshot;
  if (TelemetrySnapshot s; e.ctx->snapshots.read(s)) snapshot = std::move(s);
  report_overflows(counters);
  // fetch_add returns the old value, so ticks 0 to 4 are logged, then 600, 1200 and so on.
  const std::uint64_t tick = counters.ticks.fetch_add(1);
  if (tick < 5 || tick % 600 == 0)
    debug_line("[morva:dbg] telemetry tick #%llu: closed=%s events=%zu telemetry=%s",
               static_cast<unsigned long long>(tick), closed ? "true" : "false", events.size(),
               snapshot ? "true" : "false");
  if (closed) {
    report.closed = true;
    return report;
  }
  // Counts only ticks that found the engine open. The first is 0, which passes the modulo test
  // below, so a missing route is retried at once.
  const std::uint64_t open_tick = counters.open_ticks.fetch_add(1);
  bool repaired = false;

  // Each any_dead call releases its mutex before returning, so repair starts with neither stream
  // lock held.
  if (any_dead(e.output_streams_mutex, e.output_streams) || any_dead(e.input_streams_mutex, e.input_streams)) {
    repair(engine, kDeadMessage);
    repaired = report.repaired_dead = true;
  }

  if (!repaired) {
    bool routed = false, now_closed;
    {
      std::lock_guard lock(e.ctx->worker_mutex);
      // Read again under worker_mutex, since a close may have come in after the first read.
      now_closed = e.ctx->closed.load();
      for (const auto& r : e.ctx->worker.last_outputs)
        if (r.device != "none") routed = true;
    }
    bool has_renderer = false;
    if (!now_closed && routed) {
      std::lock_guard lock(e.output_streams_mutex);
      for (const auto& [bus, s] : e.output_streams)
        if (s.renderer) has_renderer = true;
    }
    if (has_renderer) {
      // Loaded before the clock is read. The now > last test below guards the unsigned
      // subtraction: with last 900 and now 400 it would wrap to a huge number and look like a long
      // silence.
      const std::uint64_t last = e.ctx->last_render_ns.load();
      const std::uint64_t now = engine_clock_ns(*e.ctx);
      const std::uint64_t second = engine_clock_ns(*e.ctx);
      const std::uint64_t lw = e.last_watchdog_ns.load();
      const std::uint64_t since = second > lw ? second - lw : 0;
      if (now > last && now - last > kWatchdogSilenceNs && since >= kWatchdogIntervalNs) {
        // Stamped before the repair, so the watchdog waits at least kWatchdogIntervalNs to fire
        // again even if the repair brings nothing back.
        e.last_watchdog_ns.store(second);
        debug_line(
            "[morva:dbg] watchdog: renderer expected but silent (zombie device?) \xE2\x80\x94 flagging all streams "
            "dead, reopening");
        flag_all_dead(e.output_streams_mutex, e.output_streams);
        flag_all_dead(e.input_streams_mutex, e.input_streams);
        repair(engine, kDeadMessage);
        repaired = report.watchdog_fired = report.repaired_dead = true;
      }
    }
  }

  if (!repaired) {
    bool missing = false, lost = false;
    {
      // worker_mutex is taken first and a stream mutex inside it; code that needs both must keep
      // this order to avoid a deadlock.
      std::lock_guard lock(e.ctx->worker_mutex);
      std::set<std::string> buses, anchors;
      {
        std::lock_guard l(e.output_streams_mutex);
        for (const auto& [k, s] : e.output_streams) buses.insert(k);
      }
      {
        std::lock_guard l(e.input_streams_mutex);
        for (const auto& [k, s] : e.input_streams) anchors.insert(k);
      }
      // Remembered only while configured: a route that is dropped and named again starts afresh.
      std::set<std::string> had;
      // A route whose stream vanished is both missing and lost, and stays lost at later ticks
      // because it is put back into had. One that has not had a stream yet is only missing. The
      // "out:" and "in:" prefixes keep an output and an input with the same id apart.
      auto check = [&](const std::string& route, bool has_stream) {
        const bool before = e.routes_with_stream.count(route) != 0;
        if (has_stream || before) had.insert(route);
        if (has_stream) return;
        missing = true;
        lost |= before;
      };
      for (const auto& r : e.ctx->worker.last_outputs)
        if (r.device != "none") check("out:" + r.id, buses.count(r.id) != 0);
      for (const auto& r : e.ctx->worker.last_inputs)
        if (r.device != "none") check("in:" + r.id, anchors.count(r.id) != 0);
      e.routes_with_stream = std::move(had);
    }
    const std::uint64_t now = engine_clock_ns(*e.ctx);
    // A lost route is retried by elapsed time, a route that is merely missing by tick count. A
    // stamp ahead of the clock counts as due, which also avoids a wrapped subtraction.
    const bool lost_due = lost && (now < e.lost_route_retry_ns || now - e.lost_route_retry_ns >= kLostRouteRetryNs);
    if (missing && (open_tick % kRouteCheckTicks == 0 || lost_due)) {
      // Stamped only for a lost route, so retries for other routes do not push back its next
      // attempt.
      if (lost) e.lost_route_retry_ns = now;
      repair(engine, kRouteMessage);
      report.repaired_routes = true;
    }
  }

  if (page) {
    for (const auto& ev : events) {
      emit_audio_event(*page, ev);
      ++report.emitted;
    }
    if (snapshot) {
      // Pairs the snapshot's own block clock with the engine time read now, at emission.
      emit_audio_event(*page, AudioEvent(Telemetry{std::move(*snapshot), engine_seconds(*e.ctx)}));
      ++report.emitted;
    }
  }
  return report;
}

void telemetry_loop(std::weak_ptr<AudioEngine> weak, std::shared_ptr<shell::EventEmitter> events) {
  std::shared_ptr<const MonotonicSource> clock;
  // The loop shares ownership of the clock, so it can go on sleeping after the engine is gone.
  if (auto e = weak.lock()) clock = e->ctx->clock;
  if (!clock) return;
  for (;;) {
    sleep_for_clock(*clock, kTelemetryPeriodNs, [&] { return weak.expired(); });
    // The strong reference lasts for one tick. If the other owners let go meanwhile, the engine is
    // destroyed on this thread at the end of the iteration.
    auto engine = weak.lock();
    if (!engine) return;
    telemetry_tick(engine, events.get(), telemetry_counters());
  }
}

}  // namespace morva::audio::host
