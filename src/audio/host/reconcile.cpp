#include "audio/host/reconcile.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "audio/debug_log.h"
#include "audio/host/streams.h"

namespace morva::audio::host {

namespace {

struct WantedOut {
  std::string bus, device;
  std::pair<std::size_t, std::size_t> channels;
};
struct WantedIn {
  std::string anchor, device;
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
    out += (i ? ", (" : "(") + quoted(items[i].bus) + ", " + quoted(items[i].device) + ")";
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

void reconcile_outputs(const std::shared_ptr<AudioEngine>& engine, const std::vector<OutputSpec>& outputs) {
  AudioEngine& e = *engine;
  std::optional<std::uint32_t> raw_frames;
  const std::uint32_t frames = requested_frames(e, raw_frames);
  std::vector<WantedOut> wanted;
  for (const auto& r : outputs)
    if (r.device != "none") wanted.push_back({r.id, r.device, {r.channels.left, r.channels.right}});
  const std::string renderer = renderer_bus(outputs);

  std::vector<OutputOpenRequest> to_open;
  std::map<std::string, OpenStream> removed;  // destroyed after the lock (see drop_outside_lock)
  {
    std::lock_guard lock(e.output_streams_mutex);
    std::vector<std::string> before, dead;
    for (const auto& [bus, s] : e.output_streams) {
      before.push_back(bus);
      if (s.dead->load()) dead.push_back(bus);
    }
    if (!dead.empty())
      debug_line("[morva:dbg] ensure_streams: dead streams (device went away or zombie) \xE2\x80\x94 reopening: %s",
                 list_text(dead).c_str());
    for (auto it = e.output_streams.begin(); it != e.output_streams.end();) {
      const OpenStream& s = it->second;
      bool keep = !s.dead->load() && s.requested_frames == frames;
      if (keep) {
        bool match = false;
        for (const auto& w : wanted)
          if (w.bus == it->first && w.device == s.device && s.renderer == (w.bus == renderer)) match = true;
        keep = match;
      }
      if (keep) {
        ++it;
      } else {
        removed.insert(e.output_streams.extract(it++));
      }
    }
    std::vector<std::string> dropped;
    for (const auto& b : before)
      if (!e.output_streams.count(b)) dropped.push_back(b);
    debug_line("[morva:dbg] ensure_streams: renderer=%s wanted=%s dropped=%s", quoted(renderer).c_str(),
               pairs_text(wanted).c_str(), list_text(dropped).c_str());
    std::set<std::string> planned;
    for (const auto& w : wanted)
      if (!e.output_streams.count(w.bus) && planned.insert(w.bus).second)
        to_open.push_back({w.bus, w.device, raw_frames, w.bus == renderer, w.channels});
  }
  drop_outside_lock(std::move(removed));

  std::set<std::string> present;
  {
    std::lock_guard lock(e.output_streams_mutex);
    for (auto& [bus, s] : e.output_streams) {
      present.insert(bus);
      for (const auto& w : wanted)
        if (w.bus == bus) s.device_pair->set(w.channels.first, w.channels.second);
    }
  }
  const bool rings_dropped = std::erase_if(e.bus_rings_plan, [&](const auto& entry) {
    return entry.first == renderer || !present.count(entry.first);
  }) > 0;
  {
    std::lock_guard lock(e.ctx->worker_mutex);
    auto& ch = e.ctx->worker.output_channels;
    ch.clear();
    for (const auto& w : wanted) ch[w.bus] = w.channels;
  }
  if (rings_dropped) publish_bus_rings(e);

  std::vector<std::pair<std::string, OpenStream>> opened;
  for (const auto& req : to_open) {
    auto r = open_with_timeout<OpenStream>(e.clock(), "out:" + req.bus,
                                           [req, engine] { return open_stream(req, engine); });
    if (r) {
      opened.emplace_back(req.bus, std::move(r.value()));
    } else {
      report_once(e, req.bus,
                  "[morva] pcmio: output bus " + req.bus + " (" + req.device + "): " + r.error() +
                      " \xE2\x80\x94 the bus stays silent");
    }
  }
  std::map<std::string, OpenStream> replaced;
  {
    std::lock_guard lock(e.output_streams_mutex);
    for (auto& [bus, s] : opened) {
      if (s.renderer) e.ctx->last_render_ns.store(engine_clock_ns(*e.ctx));
      auto it = e.output_streams.find(bus);
      if (it != e.output_streams.end()) {
        replaced.insert(e.output_streams.extract(it));
      }
      e.output_streams.emplace(bus, std::move(s));
    }
  }
  drop_outside_lock(std::move(replaced));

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
      if (w.bus == renderer) continue;
      auto it = e.output_streams.find(w.bus);
      others.emplace_back(w.bus, it == e.output_streams.end() ? 0.0 : it->second.sample_rate);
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

void reconcile_inputs(const std::shared_ptr<AudioEngine>& engine, const std::vector<InputSpec>& inputs) {
  AudioEngine& e = *engine;
  std::optional<std::uint32_t> raw_frames;
  const std::uint32_t frames = requested_frames(e, raw_frames);
  std::vector<WantedIn> wanted;
  for (const auto& r : inputs)
    if (r.device != "none") wanted.push_back({r.id, r.device, r.channels.left, r.channels.right});

  std::vector<WantedIn> to_open;
  std::map<std::string, CaptureStream> removed;
  {
    std::lock_guard lock(e.input_streams_mutex);
    std::vector<std::string> dead;
    for (const auto& [a, s] : e.input_streams)
      if (s.dead->load()) dead.push_back(a);
    if (!dead.empty())
      debug_line("[morva:dbg] ensure_input_streams: dead capture streams (device went away) \xE2\x80\x94 reopening: %s",
                 list_text(dead).c_str());
    for (auto it = e.input_streams.begin(); it != e.input_streams.end();) {
      const CaptureStream& s = it->second;
      bool keep = !s.dead->load() && !wanted.empty() && s.requested_frames == frames;
      if (keep) {
        bool match = false;
        for (const auto& w : wanted)
          if (w.anchor == it->first && w.device == s.device && w.left == s.left && w.right == s.right) match = true;
        keep = match;
      }
      if (keep) ++it;
      else removed.insert(e.input_streams.extract(it++));
    }
    std::set<std::string> planned;
    for (const auto& w : wanted)
      if (!e.input_streams.count(w.anchor) && planned.insert(w.anchor).second) to_open.push_back(w);
  }
  drop_outside_lock(std::move(removed));

  std::set<std::string> keep_rings;
  {
    std::lock_guard lock(e.input_streams_mutex);
    for (const auto& [a, s] : e.input_streams) keep_rings.insert(a);
  }
  for (const auto& w : to_open) keep_rings.insert(w.anchor);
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

  std::vector<std::pair<std::string, OpenedInput>> opened;
  for (const auto& w : to_open) {
    std::shared_ptr<StereoRing> ring;
    {
      std::lock_guard lock(e.ctx->capture_rings_mutex);
      if (auto it = e.ctx->capture_rings.find(w.anchor); it != e.ctx->capture_rings.end()) ring = it->second;
    }
    InputOpenRequest req{w.anchor, w.device, raw_frames, w.left, w.right, ring};
    auto r = open_with_timeout<OpenedInput>(e.clock(), "in:" + w.anchor,
                                            [req, engine] { return open_input_stream(req, engine); });
    if (r) {
      opened.emplace_back(w.anchor, std::move(r.value()));
    } else {
      report_once(e, "in:" + w.anchor,
                  "[morva] pcmio: input anchor " + w.anchor + " (" + w.device + "): " + r.error() +
                      " \xE2\x80\x94 the anchor stays silent");
    }
  }
  std::map<std::string, CaptureStream> replaced;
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
