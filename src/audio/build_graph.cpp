// build_graph: a graph specification becomes a render graph.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_set>

#include <sonalith/numeric.h>

#include "audio/engine_state.h"
#include "audio/render_graph.h"

namespace morva::audio {

const std::array<double, 8> kReverbLeftScale = {0.411, 0.512, 0.715, 0.522, 0.872, 0.686, 1.0, 0.813};
const std::array<double, 8> kReverbRightScale = {0.408, 0.521, 0.707, 0.531, 0.863, 0.694, 0.991, 0.824};

namespace {

constexpr double kSqrtHalf = 0.7071067811865476;

std::size_t line_length(double seconds, double sr) {
  std::size_t n = sonalith::saturate_cast<std::size_t>(std::ceil(seconds * sr));
  return n < 4 ? 4 : n;
}

BiquadKind biquad_kind(FilterType t) { return t == FilterType::Highpass ? BiquadKind::Highpass : BiquadKind::Lowpass; }

Biquad tone_of(const EffectSpec& e, double sr) { return Biquad::make(biquad_kind(e.tone_type), e.tone_hz, 0.5, 0, sr); }

double pcm_duration(const DecodedPcm* pcm) {
  if (!pcm) return 0;
  return static_cast<double>(pcm->frames()) / std::max(pcm->sample_rate, 1.0);
}

bool key_lock_active(double rate, double pitch) {
  return pitch > 0.0001 && rate > 0.0001 && std::fabs(pitch - rate) > 0.0001;
}

EffectNode build_effect(const EffectSpec& e, double sr) {
  EffectNode node;
  node.level = e.level;
  node.send_gate = e.send_gate ? 1.0 : 0.0;
  if (!e.effect) return node;
  switch (*e.effect) {
    case EffectKind::Echo: {
      auto fx = std::make_unique<EchoFx>();
      for (auto& line : fx->lines) {
        line = DelayLine(echo_line_length(sr), sr);
        line.set_delay(e.time);
      }
      fx->tone = tone_of(e, sr);
      fx->feedback = e.feedback;
      node.echo = std::move(fx);
      break;
    }
    case EffectKind::Reverb: {
      auto fx = std::make_unique<ReverbFx>();
      const std::size_t len = reverb_line_length(sr);
      for (std::size_t k = 0; k < 8; ++k) {
        Comb& comb = fx->combs[k];
        comb.delay[0] = DelayLine(len, sr);
        comb.delay[1] = DelayLine(len, sr);
        comb.delay[0].set_delay(e.time * kReverbLeftScale[k]);
        comb.delay[1].set_delay(e.time * kReverbRightScale[k]);
        comb.fb = e.feedback;
        comb.shelf = Biquad::make(BiquadKind::LowShelf, 100, kSqrtHalf, -18, sr);
        comb.damp = Biquad::make(BiquadKind::HighShelf, e.damping_hz, kSqrtHalf, -18, sr);
      }
      const double left_hz[4] = {100, 250, 630, 1400};
      const double right_hz[4] = {90, 230, 700, 1300};
      for (std::size_t j = 0; j < 4; ++j) {
        fx->allpass_left[j] = Biquad::make(BiquadKind::Allpass, left_hz[j], 0.5, 0, sr);
        fx->allpass_right[j] = Biquad::make(BiquadKind::Allpass, right_hz[j], 0.5, 0, sr);
      }
      fx->tone = tone_of(e, sr);
      fx->shimmer[0] = ShimmerState::make(e.shimmer);
      fx->shimmer[1] = ShimmerState::make(e.shimmer);
      fx->input_gain = e.freeze ? 0.0 : 1.0;
      node.reverb = std::move(fx);
      break;
    }
    case EffectKind::Chorus: {
      auto fx = std::make_unique<ChorusFx>();
      for (auto& line : fx->lines) line = DelayLine(chorus_line_length(sr), sr);
      fx->tone = tone_of(e, sr);
      fx->lfo_rate = e.lfo_rate;
      fx->base_left = e.time;
      fx->base_right = e.wide ? e.time * 1.25 : e.time;
      fx->lfo_amp = e.lfo_amp;
      fx->lfo_beats = e.lfo_beats;
      fx->feedback = {e.feedback, e.feedback};
      fx->sample_rate = sr;
      fx->wide = e.wide;
      fx->lines[0].set_delay(fx->base_left);
      fx->lines[1].set_delay(fx->base_right);
      node.chorus = std::move(fx);
      break;
    }
    case EffectKind::Stutter: {
      auto fx = std::make_unique<StutterFx>();
      fx->tone = tone_of(e, sr);
      fx->sub = e.sub;
      fx->time = e.time;
      // The wire gives an unsigned count; the gate law works on a signed one.
      fx->repeat = e.repeat > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(e.repeat);
      fx->sample_rate = sr;
      fx->filter = e.filter;
      node.stutter = std::move(fx);
      break;
    }
  }
  return node;
}

// The playhead a source keeps from the source of the same id and buffer in the graph it replaces,
// converted to its own audio's rate; none when the two cannot be matched (audio on one side only
// the old one lacks).
std::optional<double> taken_over_position(const DecodedPcm* old_pcm, double old_position, const SourceNode& src) {
  if (old_pcm && src.pcm) {
    if (old_pcm != src.pcm.get()) return old_position * src.pcm->sample_rate / old_pcm->sample_rate;
    return old_position;
  }
  if (old_pcm && !src.pcm) return old_position / old_pcm->sample_rate * src.sample_rate;
  if (!old_pcm && !src.pcm) return old_position;
  return std::nullopt;
}

SourceNode build_source(const SourceSpec& s, const std::unordered_map<std::string, std::optional<std::string>>& paths,
                        const BufferMap& buffers, const TakeOver& take_over, double sr) {
  SourceNode src;
  src.id = s.id;
  src.buffer = s.buffer;
  src.input = s.input;
  src.loop = s.loop;
  src.sample_rate = sr;
  src.rate = s.rate;
  src.pitch = bounded_pitch(s.pitch);
  if (s.buffer) {
    auto p = paths.find(*s.buffer);
    if (p != paths.end() && p->second) src.buffer_key = *p->second;
    else src.buffer_key = "upload:" + *s.buffer;
    auto b = buffers.find(*s.buffer);
    if (b != buffers.end()) src.pcm = b->second;
  }
  const double d = pcm_duration(src.pcm.get());

  bool taken = false;
  if (auto old = take_over.find(s.id); old != take_over.end() && old->second.buffer == s.buffer) {
    const TakenOverSource& o = old->second;
    if (auto pos = taken_over_position(o.pcm.get(), o.position, src)) {
      src.position = *pos;
      src.playing = o.playing;
      src.ended_reported = o.ended_reported;
      taken = true;
    }
  }
  if (!taken) {
    double p = std::min(std::max(d, 0.0), std::max(s.offset, 0.0));
    if (std::isnan(s.offset)) p = 0;
    src.playing = s.playing;
    if (s.playing && d > 0 && p >= d) p = 0;
    src.position = src.pcm ? p * src.pcm->sample_rate : p;
    src.ended_reported = false;
  }

  if (src.pcm) {
    if (key_lock_active(s.rate, src.pitch)) {
      auto made = sonalith::StereoPeakLockStream::create(src.pcm->sample_rate, s.rate, src.pitch, src.position);
      src.vocoder = std::move(made.stream);
      src.vocoder_ratio = made.ratio;
      src.vocoder_pitch = made.pitch;
      src.resync = false;
    } else {
      auto made = sonalith::StereoPeakLockStream::create(src.pcm->sample_rate, 1.0, 1.0, 0.0);
      src.spare_vocoder = std::move(made.stream);
      src.resync = true;
    }
  }
  return src;
}

void reserve_snapshot(TelemetrySnapshot& snap, const RenderGraph& g) {
  snap.entries.clear();
  snap.entries.reserve(g.sources.size());
  for (Slot k : g.sources) {
    TelemetryEntry e;
    e.source_id = g.slot_ids[k];
    snap.entries.push_back(std::move(e));
  }
  snap.deck_spectra.clear();
  for (std::size_t link : g.spectrum_decks) {
    DeckSpectrum d;
    d.deck = g.analysers[link].label;
    snap.deck_spectra.push_back(std::move(d));
  }
}

}  // namespace

std::size_t echo_line_length(double sr) { return line_length(1.5, sr); }
std::size_t chorus_line_length(double sr) { return line_length(0.05, sr); }
std::size_t reverb_line_length(double sr) { return line_length(0.45, sr); }

std::string deck_label(const std::string& id) {
  static const std::string suffix = ":source";
  if (id.size() >= 7 && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
    return id.substr(0, id.size() - suffix.size());
  return id;
}

TakeOver capture_take_over(const RenderGraph* previous) {
  TakeOver out;
  if (!previous) return out;
  for (const RenderNode& node : previous->nodes) {
    const auto* src = std::get_if<SourceNode>(&node);
    if (!src) continue;
    out[src->id] = TakenOverSource{src->buffer, src->pcm, src->position, src->playing, src->ended_reported};
  }
  return out;
}

namespace {

// Audio a hand-over message installed in the replaced graph after the new one's build looked in
// the cache moves over, with the vocoders made for it.
bool carry_installed_audio(SourceNode& src, SourceNode& old, std::uint64_t handover_seq) {
  if (src.pcm || !old.pcm || !old.pcm_message || *old.pcm_message < handover_seq) return false;
  if (src.buffer_key != old.buffer_key) return false;
  std::swap(src.pcm, old.pcm);
  std::swap(src.vocoder, old.vocoder);
  std::swap(src.spare_vocoder, old.spare_vocoder);
  src.vocoder_ratio = old.vocoder_ratio;
  src.vocoder_pitch = old.vocoder_pitch;
  src.resync = old.resync;
  src.pcm_message = old.pcm_message;
  return true;
}

// A source that plays on with the same audio keeps the vocoder that made what was heard, and the
// switch between plain and key-locked playback it was in: a vocoder made for the new graph starts
// its phases afresh, a step in the waveform (a click) at the take-over. The one made at build time
// goes with the old graph to the freeing thread. True when the vocoder came over.
bool keep_key_lock(SourceNode& src, SourceNode& old) {
  src.key_locked = old.key_locked;
  src.key_lock_switch = old.key_lock_switch;
  src.switch_remaining = old.switch_remaining;
  if (!old.vocoder) return false;
  std::swap(src.vocoder, old.vocoder);
  src.vocoder_ratio = old.vocoder_ratio;
  src.vocoder_pitch = old.vocoder_pitch;
  src.resync = old.resync;
  return true;
}

// A jump fading out when the graph is replaced fades out and lands in the new graph as it would
// have in the old one: the new source plays the rest of the old material first (a vocoder kept
// from the old source is already on it).
void carry_jump_fade(SourceNode& src, const SourceNode& old, bool vocoder_kept) {
  if (old.fade == FadeState::None) return;
  src.fade = old.fade;
  src.fade_remaining = old.fade_remaining;
  src.fade_length = old.fade_length;
  src.fade_from = old.fade_from;
  src.old_position = old.old_position;
  src.pending_jump = old.pending_jump;
  if (src.vocoder && !vocoder_kept && old.fade == FadeState::Out && old.pending_jump)
    src.vocoder->seek(sonalith::f32(old.old_position));
}

}  // namespace

void refresh_take_over(RenderGraph& graph, RenderGraph* previous) {
  if (!previous) return;
  for (RenderNode& node : graph.nodes) {
    auto* src = std::get_if<SourceNode>(&node);
    if (!src) continue;
    RenderNode* previous_node = find_node(*previous, src->id);
    auto* old = previous_node ? std::get_if<SourceNode>(previous_node) : nullptr;
    if (!old || old->buffer != src->buffer) continue;
    const bool carried = carry_installed_audio(*src, *old, graph.handover_seq);
    const auto pos = taken_over_position(carried ? src->pcm.get() : old->pcm.get(), old->position, *src);
    if (!pos) continue;
    const bool same_audio = src->pcm && src->pcm == old->pcm;
    const bool vocoder_kept = same_audio && keep_key_lock(*src, *old);
    if (src->vocoder && !vocoder_kept && *pos != src->position) src->vocoder->seek(sonalith::f32(*pos));
    src->position = *pos;
    src->playing = old->playing;
    src->ended_reported = old->ended_reported;
    if (src->pcm == old->pcm) carry_jump_fade(*src, *old, vocoder_kept);
    if (!src->waiting_alignment) std::swap(src->waiting_alignment, old->waiting_alignment);
  }
}

std::unique_ptr<RenderGraph> build_graph(const WireGraphSpec& spec, const BufferMap& buffers,
                                         const RenderGraph* previous, double sr) {
  return build_graph(spec, buffers, capture_take_over(previous), sr);
}

namespace {

using IdLists = std::unordered_map<std::string, std::vector<std::string>>;

// One render node from its specification, at the engine rate.
RenderNode make_node(const NodeSpec& ns, const std::unordered_map<std::string, std::optional<std::string>>& paths,
                     const BufferMap& buffers, const TakeOver& take_over, double sr) {
  return std::visit(
      [&](const auto& s) -> RenderNode {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, GainSpec>) {
          return GainNode{s.gain};
        } else if constexpr (std::is_same_v<S, EqSpec>) {
          EqNode eq;
          if (s.bands == 4) {
            eq.bands.push_back({"low", 180, Biquad::make(BiquadKind::LowShelf, 180, 1, s.low, sr)});
            eq.bands.push_back({"loMid", 350, Biquad::make(BiquadKind::Peaking, 350, 1, s.lo_mid, sr)});
            eq.bands.push_back({"hiMid", 1100, Biquad::make(BiquadKind::Peaking, 1100, 1, s.hi_mid, sr)});
            eq.bands.push_back({"high", 3000, Biquad::make(BiquadKind::HighShelf, 3000, 1, s.high, sr)});
          } else {
            eq.bands.push_back({"low", 200, Biquad::make(BiquadKind::LowShelf, 200, 1, s.low, sr)});
            eq.bands.push_back({"mid", 1000, Biquad::make(BiquadKind::Peaking, 1000, 1, s.mid, sr)});
            eq.bands.push_back({"high", 8000, Biquad::make(BiquadKind::HighShelf, 8000, 1, s.high, sr)});
          }
          return eq;
        } else if constexpr (std::is_same_v<S, FilterSpec>) {
          return FilterNode{Biquad::make(biquad_kind(s.type), s.frequency, s.q, s.gain, sr)};
        } else if constexpr (std::is_same_v<S, AnalyserSpec>) {
          return AnalyserNode{};
        } else if constexpr (std::is_same_v<S, EffectSpec>) {
          return build_effect(s, sr);
        } else {
          return build_source(s, paths, buffers, take_over, sr);
        }
      },
      ns);
}

// The specification's nodes in order (a repeated id keeps the last, in the first one's slot),
// then the master.
void add_nodes(RenderGraph& g, const WireGraphSpec& spec, const BufferMap& buffers, const TakeOver& take_over,
               double sr) {
  std::unordered_map<std::string, std::optional<std::string>> paths;
  for (const WireBuffer& b : spec.buffers) paths[b.id] = b.path;
  for (const NodeSpec& ns : spec.nodes) add_node(g, node_id(ns), make_node(ns, paths, buffers, take_over, sr));
  g.master = add_node(g, spec.master.id, MasterNode{spec.master.gain, 0, 0, 0});
}

// The slot of an edge's origin: its node, or an anchor slot of its own (a capture anchor).
Slot origin_slot(RenderGraph& g, const std::string& id) {
  if (const Slot k = slot_of(g, id); k != kNoSlot) return k;
  const Slot k = static_cast<Slot>(g.slot_ids.size());
  g.slot_ids.push_back(id);
  g.slot_out.emplace_back();
  g.slot_rings.emplace_back();
  g.slot_of.emplace(id, k);
  return k;
}

// The edge tables: what feeds each node and each output bus (an edge to an id that is neither
// feeds nothing). Returns every edge's successors by id (edges to buses aside), which the meter
// search walks.
IdLists add_edges(RenderGraph& g, const WireGraphSpec& spec) {
  std::unordered_map<std::string, std::size_t> bus_of;
  for (const OutputSpec& o : spec.outputs)
    if (bus_of.emplace(o.id, g.buses.size()).second) g.buses.push_back(OutputBus{o.id, {}, {}});
  IdLists edge_successors;
  for (const auto& [from, to] : spec.edges) {
    if (auto bus = bus_of.find(to); bus != bus_of.end()) {
      g.buses[bus->second].inputs.push_back(origin_slot(g, from));
      continue;
    }
    edge_successors[from].push_back(to);
    if (const Slot target = slot_of(g, to); target < g.nodes.size()) g.inputs[target].push_back(origin_slot(g, from));
  }
  return edge_successors;
}

// The processing order: Kahn's order over the node edges, seeded in specification order; the
// nodes a cycle leaves out follow in specification order, then any others (the master).
void order_nodes(RenderGraph& g, const WireGraphSpec& spec) {
  const std::size_t count = g.nodes.size();
  std::vector<std::size_t> in_degree(count, 0);
  std::vector<std::vector<Slot>> successors(count);
  for (Slot target = 0; target < count; ++target)
    for (Slot from : g.inputs[target]) {
      if (from >= count) continue;
      ++in_degree[target];
      successors[from].push_back(target);
    }
  std::deque<Slot> queue;
  for (const NodeSpec& ns : spec.nodes)
    if (const Slot k = slot_of(g, node_id(ns)); in_degree[k] == 0) queue.push_back(k);
  std::vector<bool> placed(count, false);
  auto place = [&](Slot k) {
    if (placed[k]) return false;
    placed[k] = true;
    g.order.push_back(k);
    return true;
  };
  while (!queue.empty()) {
    const Slot k = queue.front();
    queue.pop_front();
    if (!place(k)) continue;
    for (Slot next : successors[k]) {
      std::size_t& d = in_degree[next];
      const std::size_t before = d;
      if (d > 0) --d;
      if (before <= 1) queue.push_back(next);
    }
  }
  for (const NodeSpec& ns : spec.nodes) place(slot_of(g, node_id(ns)));
  for (Slot k = 0; k < count; ++k) place(k);
}

// The first analyser reached breadth-first from a source, or none.
Slot first_analyser_after(RenderGraph& g, const IdLists& edge_successors, const std::string& src) {
  std::unordered_set<std::string> visited{src};
  std::deque<std::string> bfs{src};
  while (!bfs.empty()) {
    std::string id = std::move(bfs.front());
    bfs.pop_front();
    if (id != src)
      if (RenderNode* n = find_node(g, id); n && std::holds_alternative<AnalyserNode>(*n)) return slot_of(g, id);
    auto s = edge_successors.find(id);
    if (s == edge_successors.end()) continue;
    for (const std::string& next : s->second)
      if (visited.insert(next).second) bfs.push_back(next);
  }
  return kNoSlot;
}

// The sources in specification order, each one's meter, and the metered decks' analysers by
// label (a later source of the same label wins).
void find_meters(RenderGraph& g, const WireGraphSpec& spec, const IdLists& edge_successors, double sr) {
  for (const NodeSpec& ns : spec.nodes) {
    if (!std::holds_alternative<SourceSpec>(ns)) continue;
    const std::string& src = node_id(ns);
    g.sources.push_back(slot_of(g, src));
    g.meters.push_back(first_analyser_after(g, edge_successors, src));
  }
  std::map<std::string, AnalyserLink> by_label;
  for (std::size_t k = 0; k < g.sources.size(); ++k) {
    if (g.meters[k] == kNoSlot) continue;
    std::string label = deck_label(g.slot_ids[g.sources[k]]);
    by_label[label] = AnalyserLink{label, g.sources[k], g.meters[k], std::make_shared<AnalyserHistory>(sr)};
  }
  for (auto& [label, link] : by_label) g.analysers.push_back(std::move(link));
}

// Everything a pass writes, reserved now so the render callback never allocates: pass buffers
// (empty, with room for a full pass), buses, scratch and the telemetry snapshots.
void reserve_render_storage(RenderGraph& g) {
  std::size_t effects = 0;
  for (const RenderNode& node : g.nodes) effects += std::holds_alternative<EffectNode>(node) ? 1 : 0;
  for (OutputBus& bus : g.buses) bus.out.reserve(kReservedPassFrames);
  for (StereoBuffer& out : g.slot_out) out.reserve(kReservedPassFrames);
  g.scratch.reserve(kReservedPassFrames);
  g.ended.reserve(g.sources.size() + 1);
  g.tempo_sources.reserve(effects + 1);
  g.interleave.reserve(2 * kReservedPassFrames);
  g.master_fft.assign(kScopeFrames, {0.0, 0.0});
  for (std::size_t k = 0; k < g.analysers.size(); ++k)
    if (const auto* src = std::get_if<SourceNode>(&g.nodes[g.analysers[k].source]); src && src->input)
      g.spectrum_decks.push_back(k);
  for (TelemetrySnapshot& snap : g.snapshot_spares) reserve_snapshot(snap, g);
}

}  // namespace

std::unique_ptr<RenderGraph> build_graph(const WireGraphSpec& spec, const BufferMap& buffers,
                                         const TakeOver& take_over, double sr) {
  static std::atomic<std::uint64_t> generations{0};
  auto graph = std::make_unique<RenderGraph>();
  RenderGraph& g = *graph;
  g.generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
  add_nodes(g, spec, buffers, take_over, sr);
  const IdLists edge_successors = add_edges(g, spec);
  order_nodes(g, spec);
  find_meters(g, spec, edge_successors, sr);
  reserve_render_storage(g);
  return graph;
}

}  // namespace morva::audio
