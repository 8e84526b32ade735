#include "audio/host/execute.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <sonalith/numeric.h>

#include "audio/debug_log.h"
#include "audio/host/devices.h"
#include "audio/host/pcm_cache.h"
#include "audio/host/pcm_jobs.h"
#include "audio/host/reconcile.h"
#include "audio/host/streams.h"
#include "audio/json_value.h"
#include "audio/render_graph.h"
#include "audio/retire.h"

namespace morva::audio::host {

namespace {

shell::Json finite_or_null(double x) { return std::isfinite(x) ? shell::Json(x) : shell::Json(nullptr); }

}  // namespace

shell::Json apply_spec(const std::shared_ptr<AudioEngine>& engine, const WireGraphSpec& spec) {
  EngineContext& ctx = *engine->ctx;
  {
    std::lock_guard lock(ctx.engine_mutex);
    debug_line("[morva:dbg] apply: buffers=%zu nodes=%zu edges=%zu outputs=%zu inputs=%zu (queue len %zu)",
               spec.buffers.size(), spec.nodes.size(), spec.edges.size(), spec.outputs.size(), spec.inputs.size(),
               ctx.engine.schedule.size());
  }
  ensure_streams(engine, spec.outputs, spec.inputs);
  const double rate = engine_sample_rate(*engine);
  const std::uint32_t rk = rate_key(rate);

  std::vector<std::pair<std::string, std::shared_ptr<const DecodedPcm>>> to_resample;
  {
    std::lock_guard lock(ctx.engine_mutex);
    for (const auto& b : spec.buffers) {
      if (!b.path) continue;
      if (cache_lookup(ctx.engine, *b.path, rk)) continue;
      if (auto other = cached_at_other_rate(ctx.engine, *b.path, rk)) to_resample.emplace_back(*b.path, other);
    }
  }

  std::vector<std::string> to_prime;
  {
    std::lock_guard lock(ctx.engine_mutex);
    for (const auto& b : spec.buffers)
      if (b.path && !b.upload && !cached_at_any_rate(ctx.engine, *b.path)) to_prime.push_back(*b.path);
  }

  std::vector<std::pair<std::string, std::shared_ptr<const DecodedPcm>>> uploads;
  {
    std::lock_guard lock(ctx.engine_mutex);
    for (const auto& b : spec.buffers) {
      if (b.path) continue;
      if (auto it = ctx.engine.uploaded.find(b.id); it != ctx.engine.uploaded.end()) uploads.emplace_back(b.id, it->second);
    }
  }
  std::vector<std::pair<std::string, std::shared_ptr<const DecodedPcm>>> recached;
  for (auto& [id, pcm] : uploads)
    if (auto r = resample_pcm(*pcm, rate)) recached.emplace_back("upload:" + id, r.value());

  // What the new graph plays is kept by the cache while it is built.
  std::set<std::string> named;
  for (const auto& b : spec.buffers) named.insert(buffer_key(b.id, b.path));

  // The cache and the buffers the graph plays are read under the engine lock; the graph is built
  // outside it (effect memories and vocoders allocate) and only stored under it.
  BufferMap buffers;
  ApplyResult result;
  {
    std::lock_guard lock(ctx.engine_mutex);
    EngineState& st = ctx.engine;
    for (auto& [key, pcm] : recached) cache_insert(st, key, rk, pcm, named);
    for (const auto& b : spec.buffers) {
      const std::string key = buffer_key(b.id, b.path);
      std::shared_ptr<const DecodedPcm> pcm = cache_lookup(st, key, rk);
      if (!pcm) continue;
      buffers[b.id] = pcm;
      if (b.path) result.warm_buffers.push_back(b.id);
    }
  }
  std::unordered_map<std::string, std::shared_ptr<StereoRing>> rings;
  {
    std::lock_guard ring_lock(ctx.capture_rings_mutex);
    rings.insert(ctx.capture_rings.begin(), ctx.capture_rings.end());
  }
  auto graph = build_graph(spec, buffers, take_over_for_next_build(ctx), rate);
  for (const auto& id : graph->sources) {
    auto it = graph->nodes.find(id);
    if (it == graph->nodes.end()) continue;
    auto* s = std::get_if<SourceNode>(&it->second);
    if (!s || !s->input) continue;
    if (auto r = rings.find(*s->input); r != rings.end()) s->live_ring = r->second;
  }
  graph->input_rings = std::move(rings);
  shell::Json reply = shell::Json::object();
  reply["failedBuffers"] = result.failed_buffers;
  reply["warmBuffers"] = result.warm_buffers;

  std::unique_ptr<RenderGraph> old;
  {
    std::lock_guard lock(ctx.engine_mutex);
    EngineState& st = ctx.engine;
    // Audio that a decode or resample job cached while the graph was built.
    for (auto& [id, node] : graph->nodes)
      if (auto* s = std::get_if<SourceNode>(&node); s && !s->pcm && s->buffer_key)
        if (auto pcm = cache_lookup(st, *s->buffer_key, rk)) install_pcm_into_source(*s, pcm);
    refresh_take_over(*graph, st.pending ? st.pending.get() : st.live.get());
    old = std::move(st.pending);
    st.pending = std::move(graph);
    st.closed = false;
    st.last_outputs = spec.outputs;
    st.last_inputs = spec.inputs;
  }
  old.reset();
  // The jobs start once the new graph is stored, so the audio they install reaches its sources
  // even when they finish before the build would have.
  for (auto& [path, pcm] : to_resample) spawn_resample_thread(engine, path, pcm);
  for (const auto& path : to_prime) spawn_prime_thread(engine, path);
  return reply;
}

WorkerReply upload_pcm(const std::shared_ptr<AudioEngine>& engine, UploadPcmCommand& up) {
  const std::uint64_t c = up.channels == 0 ? 1 : up.channels;
  const std::size_t k = c == 1 ? 1 : 2;
  const std::size_t len = up.body.size();
  // 4 × C is formed only when it fits the body: a larger frame size leaves the whole body as a
  // remainder, so only an empty body is a whole number of frames (and C near 2^64 cannot wrap).
  const bool whole = c > len / 4 ? len == 0 : len % (4 * c) == 0;
  if (!whole)
    return shell::err("upload " + up.buffer_id + ": raw PCM length " + std::to_string(len) +
                      " is not a whole frame count");
  if (!usable_rate(up.sample_rate))
    return shell::err("upload " + up.buffer_id + ": sample rate " + format_float(up.sample_rate) +
                      " is not a usable rate");
  const std::size_t frames = len == 0 ? 0 : len / (4 * static_cast<std::size_t>(c));
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = up.sample_rate;
  pcm->channels.resize(k);
  for (std::size_t ch = 0; ch < k && frames > 0; ++ch) {
    auto& dst = pcm->channels[ch];
    dst.resize(frames);
    const std::uint8_t* src = up.body.data() + ch * frames * 4;
    for (std::size_t i = 0; i < frames; ++i) {
      std::uint32_t bits = static_cast<std::uint32_t>(src[4 * i]) | (static_cast<std::uint32_t>(src[4 * i + 1]) << 8) |
                           (static_cast<std::uint32_t>(src[4 * i + 2]) << 16) |
                           (static_cast<std::uint32_t>(src[4 * i + 3]) << 24);
      std::memcpy(&dst[i], &bits, 4);
    }
    zero_non_finite(dst);
  }
  up.body.clear();
  up.body.shrink_to_fit();
  std::shared_ptr<const DecodedPcm> original = pcm;
  const double rate = engine_sample_rate(*engine);
  auto resampled = resample_pcm(*original, rate);
  if (!resampled) return shell::err("upload " + up.buffer_id + ": " + resampled.error());
  std::shared_ptr<const DecodedPcm> audio = resampled.value();
  std::lock_guard lock(engine->ctx->engine_mutex);
  EngineState& st = engine->ctx->engine;
  const std::uint32_t rk = rate_key(audio->sample_rate);
  if (!up.path) {
    st.uploaded[up.buffer_id] = original;
    cache_insert(st, "upload:" + up.buffer_id, rk, audio);
    install_pcm_by_upload_id(st.pending.get(), up.buffer_id, audio);
    install_pcm_by_upload_id(st.live.get(), up.buffer_id, audio);
  } else {
    cache_insert(st, *up.path, rk, audio);
    install_pcm_by_path(st.pending.get(), *up.path, audio);
    install_pcm_by_path(st.live.get(), *up.path, audio);
  }
  return shell::Json(nullptr);
}

void close_engine(AudioEngine& e) {
  std::map<std::string, OpenStream> outs;
  {
    std::lock_guard lock(e.output_streams_mutex);
    outs.swap(e.output_streams);
  }
  drop_outside_lock(std::move(outs));
  std::unordered_map<std::string, std::shared_ptr<StereoRing>> bus, cap;
  {
    std::lock_guard lock(e.ctx->bus_rings_mutex);
    bus.swap(e.ctx->bus_rings);
  }
  std::map<std::string, CaptureStream> ins;
  {
    std::lock_guard lock(e.input_streams_mutex);
    ins.swap(e.input_streams);
  }
  drop_outside_lock(std::move(ins));
  {
    std::lock_guard lock(e.ctx->capture_rings_mutex);
    cap.swap(e.ctx->capture_rings);
  }
  std::unique_ptr<RenderGraph> live, pending;
  std::vector<std::unique_ptr<ScheduledOp>> schedule;
  {
    std::lock_guard lock(e.ctx->engine_mutex);
    EngineState& st = e.ctx->engine;
    live = std::move(st.live);
    pending = std::move(st.pending);
    schedule.swap(st.schedule);
    st.schedule.reserve(256);
    st.snapshot.reset();
    st.events.clear();
    st.closed = true;
  }
}

shell::Json latency_info(AudioEngine& e) {
  std::optional<std::uint32_t> frames, range_min, range_max;
  std::optional<double> rate, ms, device_ms;
  {
    std::lock_guard lock(e.output_streams_mutex);
    const OpenStream* r = nullptr;
    for (const auto& [bus, s] : e.output_streams)
      if (s.renderer) r = &s;
    if (r) {
      frames = r->stream ? r->stream->buffer_frames() : std::nullopt;
      rate = r->sample_rate;
      if (frames) ms = *rate > 0 ? *frames / *rate * 1000.0 : 0.0;
      if (r->buffer_range) {
        range_min = r->buffer_range->min_frames;
        range_max = r->buffer_range->max_frames;
      }
      if (*rate > 0 && r->device_latency_frames) device_ms = *r->device_latency_frames / *rate * 1000.0;
    }
  }
  shell::Json j = shell::Json::object();
  j["bufferFrames"] = frames ? shell::Json(*frames) : shell::Json(nullptr);
  j["bufferMs"] = ms ? finite_or_null(*ms) : shell::Json(nullptr);
  j["sampleRate"] = rate ? finite_or_null(*rate) : shell::Json(nullptr);
  j["rangeMin"] = range_min ? shell::Json(*range_min) : shell::Json(nullptr);
  j["rangeMax"] = range_max ? shell::Json(*range_max) : shell::Json(nullptr);
  j["deviceLatencyMs"] = device_ms ? finite_or_null(*device_ms) : shell::Json(nullptr);
  return j;
}

WorkerReply dispatch_command(const std::shared_ptr<AudioEngine>& engine, WorkerCommand& command) {
  AudioEngine& e = *engine;
  if (std::holds_alternative<StartCommand>(command)) {
    {
      std::lock_guard lock(e.ctx->engine_mutex);
      e.ctx->engine.closed = false;
    }
    shell::Json j = shell::Json::object();
    j["clock"] = finite_or_null(engine_seconds(*e.ctx));
    j["sampleRate"] = sonalith::saturate_cast<std::uint32_t>(std::trunc(engine_sample_rate(e)));
    return j;
  }
  if (auto* a = std::get_if<ApplyCommand>(&command)) return apply_spec(engine, a->spec);
  if (auto* t = std::get_if<TimedCommand>(&command)) {
    schedule_op(*e.ctx, t->when.now ? When::immediately() : When::at(t->when.seconds), std::move(t->op));
    return shell::Json(nullptr);
  }
  if (std::holds_alternative<ResumeCommand>(command)) return shell::Json(nullptr);
  if (std::holds_alternative<CloseCommand>(command)) {
    close_engine(e);
    return shell::Json(nullptr);
  }
  if (auto* u = std::get_if<UploadPcmCommand>(&command)) return upload_pcm(engine, *u);
  if (std::holds_alternative<PrimeCommand>(command)) return shell::err("prime must be out-of-band");
  if (auto* b = std::get_if<SetBufferSizeCommand>(&command)) {
    std::vector<OutputSpec> outs;
    std::vector<InputSpec> ins;
    {
      std::lock_guard lock(e.ctx->engine_mutex);
      e.ctx->engine.requested_buffer_frames = b->frames;
      outs = e.ctx->engine.last_outputs;
      ins = e.ctx->engine.last_inputs;
    }
    ensure_streams(engine, outs, ins);
    return shell::Json(nullptr);
  }
  return latency_info(e);
}

}  // namespace morva::audio::host
