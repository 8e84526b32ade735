#include "audio/host/reconcile.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "audio/debug_log.h"
#include "audio/host/streams.h"

namespace morva::audio::host {

namespace {

// A route as reconciliation wants it: the bus or anchor id, its device and device channels.
struct WantedOut {
  std::string id, device;
  std::pair<std::size_t, std::size_t> channels;
};
struct WantedIn {
  std::string id, device;
  std::size_t left, right;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

std::string pairs_text(const std::vector<WantedOut>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? ", (" : "(") + quoted(items[i].id) + ", " + quoted(items[i].device) + ")";
  return out + "]";
}

std::uint32_t requested_frames(AudioEngine& e, std::optional<std::uint32_t>& raw) {
  std::lock_guard lock(e.ctx->worker_mutex);
  raw = e.ctx->worker.requested_buffer_frames;
  return raw.value_or(0);
}

void report_once(AudioEngine& e, const std::string& key, const std::string& line) {
  std::lock_guard lock(e.reported_failures_mutex);
  if (e.reported_failures.insert(key).second) std::fprintf(stderr, "%s\n", line.c_str());
}

// The callbacks' bus-ring table becomes a copy of reconciliation's; the table it replaces (and
// any ring only it held) is dropped here, once the callbacks have left it.
void publish_bus_rings(AudioEngine& e) { e.ctx->bus_rings.publish(e.bus_rings_plan); }

// The ids of a stream table's dead streams.
template <class Record>
std::vector<std::string> dead_streams(const std::map<std::string, Record>& table) {
  std::vector<std::string> dead;
  for (const auto& [id, s] : table)
    if (s.dead->load()) dead.push_back(id);
  return dead;
}

// What one pass does to a stream table: the records it drops (already out of the table, to be
// destroyed outside its lock) and the routes it opens, each once, in route order.
template <class Route, class Record>
struct StreamPlan {
  std::map<std::string, Record> drop;
  std::vector<Route> open;
};

// Output and input passes share their plan: under the table's lock, a stream stays while it is
// alive, was opened for the current buffer size and still `fits` a wanted route of its id; the
// others leave the table, and every wanted route without a stream is opened.
template <class Route, class Record, class Fits>
StreamPlan<Route, Record> plan_streams(std::map<std::string, Record>& table, const std::vector<Route>& wanted,
                                       std::uint32_t frames, Fits fits) {
  StreamPlan<Route, Record> plan;
  for (auto it = table.begin(); it != table.end();) {
    const Record& s = it->second;
    bool keep = !s.dead->load() && s.requested_frames == frames;
    if (keep) {
      keep = false;
      for (const Route& w : wanted) keep = keep || (w.id == it->first && fits(w, s));
    }
    if (keep) ++it;
    else plan.drop.insert(table.extract(it++));
  }
  std::set<std::string> planned;
  for (const Route& w : wanted)
    if (!table.count(w.id) && planned.insert(w.id).second) plan.open.push_back(w);
  return plan;
}

// Opens the planned routes one at a time, each under the open time limit: `job(route)` makes the
// open (on this thread), `failed(route, error)` reports one that did not open, which stays silent.
template <class Opened, class Route, class Job, class Failed>
std::vector<std::pair<std::string, Opened>> open_routes(AudioEngine& e, const std::vector<Route>& routes,
                                                         const std::string& label_prefix, Job job, Failed failed) {
  std::vector<std::pair<std::string, Opened>> opened;
  for (const Route& route : routes) {
    auto r = open_with_timeout<Opened>(e.clock(), label_prefix + route.id, job(route));
    if (r) opened.emplace_back(route.id, std::move(r.value()));
    else failed(route, r.error());
  }
  return opened;
}

std::vector<WantedOut> wanted_outputs(const std::vector<OutputSpec>& outputs) {
  std::vector<WantedOut> wanted;
  for (const auto& r : outputs)
    if (r.device != "none") wanted.push_back({r.id, r.device, {r.channels.left, r.channels.right}});
  return wanted;
}

std::vector<WantedIn> wanted_inputs(const std::vector<InputSpec>& inputs) {
  std::vector<WantedIn> wanted;
  for (const auto& r : inputs)
    if (r.device != "none") wanted.push_back({r.id, r.device, r.channels.left, r.channels.right});
  return wanted;
}

StreamPlan<WantedOut, OpenStream> plan_outputs(AudioEngine& e, const std::vector<WantedOut>& wanted,
                                               const std::string& renderer, std::uint32_t frames) {
  std::lock_guard lock(e.output_streams_mutex);
  if (const auto dead = dead_streams(e.output_streams); !dead.empty())
    debug_line("[morva:dbg] ensure_streams: dead streams (device went away or zombie) \xE2\x80\x94 reopening: %s",
               list_text(dead).c_str());
  auto plan = plan_streams(e.output_streams, wanted, frames, [&](const WantedOut& w, const OpenStream& s) {
    return w.device == s.device && s.renderer == (w.id == renderer);
  });
  std::vector<std::string> dropped;
  for (const auto& [bus, s] : plan.drop) dropped.push_back(bus);
  debug_line("[morva:dbg] ensure_streams: renderer=%s wanted=%s dropped=%s", quoted(renderer).c_str(),
             pairs_text(wanted).c_str(), list_text(dropped).c_str());
  return plan;
}

// The streams that stay play on their routes' channels; the bus rings of buses without a stream
// (and of the renderer's own bus) go, and the channel pairs are recorded.
void route_kept_outputs(AudioEngine& e, const std::vector<WantedOut>& wanted, const std::string& renderer) {
  std::set<std::string> present;
  {
    std::lock_guard lock(e.output_streams_mutex);
    for (auto& [bus, s] : e.output_streams) {
      present.insert(bus);
      for (const auto& w : wanted)
        if (w.id == bus) s.device_pair->set(w.channels.first, w.channels.second);
    }
  }
  const bool rings_dropped = std::erase_if(e.bus_rings_plan, [&](const auto& entry) {
    return entry.first == renderer || !present.count(entry.first);
  }) > 0;
  {
    std::lock_guard lock(e.ctx->worker_mutex);
    auto& ch = e.ctx->worker.output_channels;
    ch.clear();
    for (const auto& w : wanted) ch[w.id] = w.channels;
  }
  if (rings_dropped) publish_bus_rings(e);
}

void install_outputs(AudioEngine& e, std::vector<std::pair<std::string, OpenStream>>& opened) {
  std::map<std::string, OpenStream> replaced;
  {
    std::lock_guard lock(e.output_streams_mutex);
    for (auto& [bus, s] : opened) {
      if (s.renderer) e.ctx->last_render_ns.store(engine_clock_ns(*e.ctx));
      if (auto it = e.output_streams.find(bus); it != e.output_streams.end()) replaced.insert(e.output_streams.extract(it));
      e.output_streams.emplace(bus, std::move(s));
    }
  }
  drop_outside_lock(std::move(replaced));
}

// Each secondary bus gets a ring from the renderer's rate to its own stream's (a bus whose stream
// did not open reads at the renderer's); a ring already at those rates stays.
void size_bus_rings(AudioEngine& e, const std::vector<WantedOut>& wanted, const std::string& renderer) {
  double renderer_rate = 48000;
  bool renderer_open = false;
  std::vector<std::pair<std::string, double>> others;
  {
    std::lock_guard lock(e.output_streams_mutex);
    if (auto it = e.output_streams.find(renderer); it != e.output_streams.end() && !renderer.empty()) {
      renderer_rate = it->second.sample_rate;
      renderer_open = true;
    }
    for (const auto& w : wanted) {
      if (w.id == renderer) continue;
      auto it = e.output_streams.find(w.id);
      others.emplace_back(w.id, it == e.output_streams.end() ? 0.0 : it->second.sample_rate);
    }
  }
  bool changed = false;
  for (const auto& [bus, s] : others) {
    const double reader = s > 0 ? s : renderer_rate;
    const double writer = renderer_open ? renderer_rate : reader;
    auto it = e.bus_rings_plan.find(bus);
    if (it != e.bus_rings_plan.end() && capture_ring_rates(*it->second) == std::make_pair(writer, reader)) continue;
    e.bus_rings_plan[bus] = std::make_shared<StereoRing>(writer, reader);
    changed = true;
  }
  if (changed) publish_bus_rings(e);
}

void reconcile_outputs(const std::shared_ptr<AudioEngine>& engine, const std::vector<OutputSpec>& outputs) {
  AudioEngine& e = *engine;
  std::optional<std::uint32_t> raw_frames;
  const std::uint32_t frames = requested_frames(e, raw_frames);
  const std::vector<WantedOut> wanted = wanted_outputs(outputs);
  const std::string renderer = renderer_bus(outputs);

  auto plan = plan_outputs(e, wanted, renderer, frames);
  drop_outside_lock(std::move(plan.drop));
  route_kept_outputs(e, wanted, renderer);
  auto opened = open_routes<OpenStream>(
      e, plan.open, "out:",
      [&](const WantedOut& w) -> std::function<Result<OpenStream>()> {
        OutputOpenRequest req{w.id, w.device, raw_frames, w.id == renderer, w.channels};
        return [req, engine] { return open_stream(req, engine); };
      },
      [&](const WantedOut& w, const std::string& error) {
        report_once(e, w.id,
                    "[morva] pcmio: output bus " + w.id + " (" + w.device + "): " + error +
                        " \xE2\x80\x94 the bus stays silent");
      });
  install_outputs(e, opened);
  size_bus_rings(e, wanted, renderer);
}

StreamPlan<WantedIn, CaptureStream> plan_inputs(AudioEngine& e, const std::vector<WantedIn>& wanted,
                                                std::uint32_t frames) {
  std::lock_guard lock(e.input_streams_mutex);
  if (const auto dead = dead_streams(e.input_streams); !dead.empty())
    debug_line("[morva:dbg] ensure_input_streams: dead capture streams (device went away) \xE2\x80\x94 reopening: %s",
               list_text(dead).c_str());
  return plan_streams(e.input_streams, wanted, frames, [](const WantedIn& w, const CaptureStream& s) {
    return w.device == s.device && w.left == s.left && w.right == s.right;
  });
}

// The capture rings of anchors that keep or are about to get a stream stay; the others go.
void release_unused_capture_rings(AudioEngine& e, const std::vector<WantedIn>& to_open) {
  std::set<std::string> keep_rings;
  {
    std::lock_guard lock(e.input_streams_mutex);
    for (const auto& [a, s] : e.input_streams) keep_rings.insert(a);
  }
  for (const auto& w : to_open) keep_rings.insert(w.id);
  std::vector<std::shared_ptr<StereoRing>> released;
  {
    std::lock_guard lock(e.ctx->capture_rings_mutex);
    for (auto it = e.ctx->capture_rings.begin(); it != e.ctx->capture_rings.end();) {
      if (!keep_rings.count(it->first)) {
        released.push_back(std::move(it->second));
        it = e.ctx->capture_rings.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// The opened capture streams and their rings take their anchors' places.
void install_inputs(AudioEngine& e, std::vector<std::pair<std::string, OpenedInput>>& opened) {
  std::map<std::string, CaptureStream> replaced;
  std::vector<std::shared_ptr<StereoRing>> released;
  {
    std::lock_guard lock(e.input_streams_mutex);
    std::lock_guard ring_lock(e.ctx->capture_rings_mutex);
    for (auto& [a, o] : opened) {
      if (auto it = e.input_streams.find(a); it != e.input_streams.end()) replaced.insert(e.input_streams.extract(it));
      e.input_streams.emplace(a, std::move(o.stream));
      auto& slot = e.ctx->capture_rings[a];
      if (slot) released.push_back(std::move(slot));
      slot = std::move(o.ring);
    }
  }
  drop_outside_lock(std::move(replaced));
}

void reconcile_inputs(const std::shared_ptr<AudioEngine>& engine, const std::vector<InputSpec>& inputs) {
  AudioEngine& e = *engine;
  std::optional<std::uint32_t> raw_frames;
  const std::uint32_t frames = requested_frames(e, raw_frames);
  const std::vector<WantedIn> wanted = wanted_inputs(inputs);

  auto plan = plan_inputs(e, wanted, frames);
  drop_outside_lock(std::move(plan.drop));
  release_unused_capture_rings(e, plan.open);
  auto opened = open_routes<OpenedInput>(
      e, plan.open, "in:",
      [&](const WantedIn& w) -> std::function<Result<OpenedInput>()> {
        // A ring the anchor already has carries on into its new stream.
        std::shared_ptr<StereoRing> ring;
        {
          std::lock_guard lock(e.ctx->capture_rings_mutex);
          if (auto it = e.ctx->capture_rings.find(w.id); it != e.ctx->capture_rings.end()) ring = it->second;
        }
        InputOpenRequest req{w.id, w.device, raw_frames, w.left, w.right, std::move(ring)};
        return [req, engine] { return open_input_stream(req, engine); };
      },
      [&](const WantedIn& w, const std::string& error) {
        report_once(e, "in:" + w.id,
                    "[morva] pcmio: input anchor " + w.id + " (" + w.device + "): " + error +
                        " \xE2\x80\x94 the anchor stays silent");
      });
  install_inputs(e, opened);
}

}  // namespace

std::string renderer_bus(const std::vector<OutputSpec>& outputs) {
  for (const auto& r : outputs)
    if (r.device != "none" && r.id == "mix:out") return r.id;
  for (const auto& r : outputs)
    if (r.device != "none") return r.id;
  return {};
}

void ensure_streams(const std::shared_ptr<AudioEngine>& engine, const std::vector<OutputSpec>& outputs,
                    const std::vector<InputSpec>& inputs) {
  std::lock_guard guard(engine->reconcile_lock);
  reconcile_outputs(engine, outputs);
  reconcile_inputs(engine, inputs);
}

}  // namespace morva::audio::host
