#include "audio/host/execute.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <span>

#include <sonalith/numeric.h>

#include "audio/debug_log.h"
#include "audio/host/devices.h"
#include "audio/host/overloaded.h"
#include "audio/host/pcm_cache.h"
#include "audio/host/pcm_jobs.h"
#include "audio/host/reconcile.h"
#include "audio/host/streams.h"
#include "morva/shell/json.h"
#include "audio/render_graph.h"
#include "audio/retire.h"

namespace morva::audio::host {

namespace {

using PcmByKey = std::vector<std::pair<std::string, std::shared_ptr<const DecodedPcm>>>;

// Reads a body from a byte on, piece by piece, and lets each piece go once it has read it whole:
// the body's memory goes back to the system while the channels it fills are still growing, and
// their next pages are made from it (on a virtual machine a page the system has handed out
// afresh can cost more than the copy that fills it). A piece it starts inside, which the reader
// of the bytes before it also reads, it leaves to whoever holds the body.
class BodyReader {
 public:
  BodyReader(shell::BytesPieces& pieces, std::size_t from) : pieces_(pieces) {
    while (next_ < pieces_.size() && from >= pieces_[next_].size) from -= pieces_[next_++].size;
    offset_ = from;
    whole_ = from == 0;
  }
  // Copies the next `n` bytes into `dst`; the body holds them.
  void read(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      shell::BytesPiece& p = pieces_[next_];
      const std::size_t take = std::min(n, p.size - offset_);
      std::memcpy(dst, p.data + offset_, take);
      dst += take;
      n -= take;
      offset_ += take;
      if (offset_ == p.size) {
        if (whole_) p = {};
        ++next_;
        offset_ = 0;
        whole_ = true;
      }
    }
  }

 private:
  shell::BytesPieces& pieces_;
  std::size_t next_ = 0;    // the piece read next
  std::size_t offset_ = 0;  // bytes of it already read
  bool whole_ = true;       // this reader reads the piece from its first byte
};

// One plane of `frames` samples from `reader` into `dst`, a stretch at a time through a small
// buffer, its non-finite samples made 0 while the stretch is in cache, and appended: the
// channel's pages are touched only as the copy reaches them, once, after the pieces before them
// have gone (a plane's bytes may start and end anywhere in a piece, a sample's even across two).
void fill_plane(BodyReader& reader, std::vector<float>& dst, std::size_t frames) {
  constexpr std::size_t kStretch = 8192;
  std::array<float, kStretch> stretch;
  reserve_samples(dst, frames);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kStretch, frames - done);
    reader.read(reinterpret_cast<std::uint8_t*>(stretch.data()), n * 4);
    if constexpr (std::endian::native == std::endian::big) {
      for (float& x : std::span(stretch.data(), n)) {  // the body's floats are little-endian
        std::uint32_t bits;
        std::memcpy(&bits, &x, 4);
        bits = __builtin_bswap32(bits);
        std::memcpy(&x, &bits, 4);
      }
    }
    zero_non_finite(std::span(stretch.data(), n));
    dst.insert(dst.end(), stretch.data(), stretch.data() + n);
    done += n;
  }
}

// What an apply finds in the cache before it builds: paths cached only at another rate (to
// resample), paths cached at no rate and not marked upload (to decode), and the uploads the
// graph plays (to re-cache at the engine rate). Read in one visit to the worker lock.
struct BufferPlan {
  PcmByKey to_resample;
  std::vector<std::string> to_prime;
  PcmByKey uploads;
};

BufferPlan plan_buffers(WorkerState& st, const WireGraphSpec& spec, std::uint32_t rk) {
  BufferPlan plan;
  for (const auto& b : spec.buffers) {
    if (!b.path) {
      if (auto it = st.uploaded.find(b.id); it != st.uploaded.end()) plan.uploads.emplace_back(b.id, it->second);
      continue;
    }
    if (!cache_lookup(st, *b.path, rk))
      if (auto other = cached_at_other_rate(st, *b.path, rk)) plan.to_resample.emplace_back(*b.path, other);
    if (!b.upload && !cached_at_any_rate(st, *b.path)) plan.to_prime.push_back(*b.path);
  }
  return plan;
}

// The uploads the graph plays, resampled to the engine rate outside every lock. A failure is
// logged and leaves that upload out (its source stays silent until the next upload).
PcmByKey recache_uploads(const PcmByKey& uploads, double rate) {
  PcmByKey recached;
  for (const auto& [id, pcm] : uploads) {
    auto r = resample_pcm(pcm, rate);
    if (r) recached.emplace_back("upload:" + id, r.value());
    else std::fprintf(stderr, "[morva] pcmio: resample upload:%s: %s\n", id.c_str(), r.error().c_str());
  }
  return recached;
}

// Caches the re-cached uploads (what the new graph names is kept meanwhile) and reads the
// buffers the graph plays; a path found cached is warm.
BufferMap collect_buffers(WorkerState& st, const WireGraphSpec& spec, const PcmByKey& recached, std::uint32_t rk,
                          ApplyResult& result) {
  std::set<std::string> named;
  for (const auto& b : spec.buffers) named.insert(buffer_key(b.id, b.path));
  for (auto& [key, pcm] : recached) cache_insert(st, key, rk, pcm, named);
  BufferMap buffers;
  for (const auto& b : spec.buffers) {
    std::shared_ptr<const DecodedPcm> pcm = cache_lookup(st, buffer_key(b.id, b.path), rk);
    if (!pcm) continue;
    buffers[b.id] = pcm;
    if (b.path) result.warm_buffers.push_back(b.id);
  }
  return buffers;
}

// Live-input sources and the inputs that name an anchor read its capture ring; the graph keeps
// the rings it reads.
void attach_engine_capture_rings(EngineContext& ctx, RenderGraph& graph) {
  std::unordered_map<std::string, std::shared_ptr<StereoRing>> rings;
  {
    std::lock_guard ring_lock(ctx.capture_rings_mutex);
    rings.insert(ctx.capture_rings.begin(), ctx.capture_rings.end());
  }
  audio::attach_capture_rings(graph, rings);
}

// Hands the built graph to the render thread: audio a decode or resample job cached while it was
// built goes to its sources first. The graph it replaces, if the render thread had not taken it,
// is returned, to be dropped outside the lock.
std::unique_ptr<RenderGraph> hand_over_built_graph(EngineContext& ctx, std::unique_ptr<RenderGraph> graph,
                                                   const WireGraphSpec& spec, std::uint32_t rk) {
  WorkerState& st = ctx.worker;
  for (RenderNode& node : graph->nodes)
    if (auto* s = std::get_if<SourceNode>(&node); s && !s->pcm && s->buffer_key)
      if (auto pcm = cache_lookup(st, *s->buffer_key, rk)) install_pcm_into_source(*s, pcm);
  std::unique_ptr<RenderGraph> old = hand_over_graph_locked(ctx, std::move(graph));
  ctx.closed.store(false);
  st.last_outputs = spec.outputs;
  st.last_inputs = spec.inputs;
  return old;
}

}  // namespace

ApplyResult apply_spec(const std::shared_ptr<AudioEngine>& engine, const WireGraphSpec& spec) {
  EngineContext& ctx = *engine->ctx;
  debug_line("[morva:dbg] apply: buffers=%zu nodes=%zu edges=%zu outputs=%zu inputs=%zu", spec.buffers.size(),
             spec.nodes.size(), spec.edges.size(), spec.outputs.size(), spec.inputs.size());
  ensure_streams(engine, spec.outputs, spec.inputs);
  const double rate = engine_sample_rate(*engine);
  const std::uint32_t rk = rate_key(rate);

  BufferPlan plan;
  {
    std::lock_guard lock(ctx.worker_mutex);
    plan = plan_buffers(ctx.worker, spec, rk);
  }
  const PcmByKey recached = recache_uploads(plan.uploads, rate);
  ApplyResult result;
  BufferMap buffers;
  {
    std::lock_guard lock(ctx.worker_mutex);
    buffers = collect_buffers(ctx.worker, spec, recached, rk, result);
  }
  // Built outside the worker lock: effect memories and vocoders allocate.
  auto graph = build_graph(spec, buffers, take_over_for_next_build(ctx), rate);
  attach_engine_capture_rings(ctx, *graph);
  std::unique_ptr<RenderGraph> old;
  {
    std::lock_guard lock(ctx.worker_mutex);
    old = hand_over_built_graph(ctx, std::move(graph), spec, rk);
  }
  old.reset();
  // The jobs start once the new graph is stored, so the audio they install reaches its sources
  // even when they finish before the build would have.
  for (auto& [path, pcm] : plan.to_resample) spawn_resample_thread(engine, path, pcm);
  for (const auto& path : plan.to_prime) spawn_prime_thread(engine, path);
  return result;
}

WorkerReply upload_pcm(const std::shared_ptr<AudioEngine>& engine, UploadPcmCommand& up) {
  const std::uint64_t c = up.channels == 0 ? 1 : up.channels;
  const std::size_t k = c == 1 ? 1 : 2;
  std::size_t len = 0;
  for (const shell::BytesPiece& p : up.body) len += p.size;
  // 4 × C is formed only when it fits the body: a larger frame size leaves the whole body as a
  // remainder, so only an empty body is a whole number of frames (and C near 2^64 cannot wrap).
  const bool whole = c > len / 4 ? len == 0 : len % (4 * c) == 0;
  if (!whole)
    return shell::err("upload " + up.buffer_id + ": raw PCM length " + std::to_string(len) +
                      " is not a whole frame count");
  if (!usable_rate(up.sample_rate))
    return shell::err("upload " + up.buffer_id + ": sample rate " + shell::format_float(up.sample_rate) +
                      " is not a usable rate");
  const std::size_t frames = len == 0 ? 0 : len / (4 * static_cast<std::size_t>(c));
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = up.sample_rate;
  pcm->channels.resize(k);
  // Each plane is read from its own place in the body, found before any piece is let go.
  std::vector<BodyReader> readers;
  for (std::size_t ch = 0; ch < k && frames > 0; ++ch) readers.emplace_back(up.body, ch * frames * 4);
  each_channel_second_apart(readers.size(), [&](std::size_t ch) { fill_plane(readers[ch], pcm->channels[ch], frames); });
  up.body.clear();
  std::shared_ptr<const DecodedPcm> original = pcm;
  const double rate = engine_sample_rate(*engine);
  auto resampled = resample_pcm(original, rate);
  if (!resampled) return shell::err("upload " + up.buffer_id + ": " + resampled.error());
  std::shared_ptr<const DecodedPcm> audio = resampled.value();
  std::lock_guard lock(engine->ctx->worker_mutex);
  WorkerState& st = engine->ctx->worker;
  const std::uint32_t rk = rate_key(audio->sample_rate);
  if (!up.path) {
    st.uploaded[up.buffer_id] = original;
    cache_insert(st, "upload:" + up.buffer_id, rk, audio);
    hand_over_pcm_locked(*engine->ctx, InstallPcm::Match::BufferId, up.buffer_id, audio);
  } else {
    cache_insert(st, *up.path, rk, audio);
    hand_over_pcm_locked(*engine->ctx, InstallPcm::Match::BufferKey, *up.path, audio);
  }
  return WorkerValue{Done{}};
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
    std::lock_guard guard(e.reconcile_lock);
    e.bus_rings_plan.clear();
  }
  bus = e.ctx->bus_rings.publish({});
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
  std::unique_ptr<RenderGraph> pending;
  {
    std::lock_guard lock(e.ctx->worker_mutex);
    pending = e.ctx->handover.withdraw();
    e.ctx->worker.handed.clear();
    e.ctx->handover.push(CloseRender{});
    e.ctx->closed.store(true);
  }
  e.ctx->snapshots.invalidate();
}

LatencyInfo latency_info(AudioEngine& e) {
  LatencyInfo info;
  std::lock_guard lock(e.output_streams_mutex);
  const OpenStream* r = nullptr;
  for (const auto& [bus, s] : e.output_streams)
    if (s.renderer) r = &s;
  if (!r) return info;
  const double rate = r->sample_rate;
  info.sample_rate = rate;
  info.buffer_frames = r->stream ? r->stream->buffer_frames() : std::nullopt;
  if (info.buffer_frames) info.buffer_ms = rate > 0 ? *info.buffer_frames / rate * 1000.0 : 0.0;
  if (r->buffer_range) {
    info.range_min = r->buffer_range->min_frames;
    info.range_max = r->buffer_range->max_frames;
  }
  if (rate > 0 && r->device_latency_frames) info.device_latency_ms = *r->device_latency_frames / rate * 1000.0;
  return info;
}

WorkerReply dispatch_command(const std::shared_ptr<AudioEngine>& engine, WorkerCommand& command) {
  AudioEngine& e = *engine;
  return std::visit(
      Overloaded{
          [&](StartCommand&) -> WorkerReply {
            e.ctx->closed.store(false);
            return WorkerValue{StartInfo{engine_seconds(*e.ctx),
                                         sonalith::saturate_cast<std::uint32_t>(std::trunc(engine_sample_rate(e)))}};
          },
          [&](ApplyCommand& a) -> WorkerReply { return WorkerValue{apply_spec(engine, a.spec)}; },
          [&](TimedCommand& t) -> WorkerReply {
            schedule_op(*e.ctx, t.when, std::move(t.op));
            return WorkerValue{Done{}};
          },
          [&](ResumeCommand&) -> WorkerReply { return WorkerValue{Done{}}; },
          [&](CloseCommand&) -> WorkerReply {
            close_engine(e);
            return WorkerValue{Done{}};
          },
          [&](UploadPcmCommand& u) -> WorkerReply { return upload_pcm(engine, u); },
          [&](PrimeCommand&) -> WorkerReply { return shell::err("prime must be out-of-band"); },
          [&](SetBufferSizeCommand& b) -> WorkerReply {
            std::vector<OutputSpec> outs;
            std::vector<InputSpec> ins;
            {
              std::lock_guard lock(e.ctx->worker_mutex);
              e.ctx->worker.requested_buffer_frames = b.frames;
              outs = e.ctx->worker.last_outputs;
              ins = e.ctx->worker.last_inputs;
            }
            ensure_streams(engine, outs, ins);
            return WorkerValue{Done{}};
          },
          [&](LatencyCommand&) -> WorkerReply { return WorkerValue{latency_info(e)}; },
      },
      command);
}

}  // namespace morva::audio::host
