// render_graph: one pass over the live graph; the stereo buffer helpers; the device write.
#include <algorithm>
#include <cmath>

#include "audio/render_pass.h"

namespace morva::audio {

void resize_stereo(StereoBuffer& b, std::size_t n) {
  b.left.resize(n, 0.0f);
  b.right.resize(n, 0.0f);
}

void copy_stereo(StereoBuffer& dst, const StereoBuffer& src) {
  std::copy(src.left.begin(), src.left.begin() + std::min(src.left.size(), dst.left.size()), dst.left.begin());
  std::copy(src.right.begin(), src.right.begin() + std::min(src.right.size(), dst.right.size()), dst.right.begin());
}

void add_stereo(StereoBuffer& dst, const StereoBuffer& src) {
  const std::size_t nl = std::min(dst.left.size(), src.left.size());
  for (std::size_t i = 0; i < nl; ++i) dst.left[i] += src.left[i];
  const std::size_t nr = std::min(dst.right.size(), src.right.size());
  for (std::size_t i = 0; i < nr; ++i) dst.right[i] += src.right[i];
}

void scale_stereo(StereoBuffer& b, float gain) {
  for (float& x : b.left) x *= gain;
  for (float& x : b.right) x *= gain;
}

void zero_stereo(StereoBuffer& b) {
  std::fill(b.left.begin(), b.left.end(), 0.0f);
  std::fill(b.right.begin(), b.right.end(), 0.0f);
}

float rms_channel(const std::vector<float>& s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(s.size())));
}

float rms_level(const StereoBuffer& b) {
  const std::size_t count = b.left.size() + b.right.size();
  if (count == 0) return 0;
  double sum = 0;
  for (float x : b.left) sum += static_cast<double>(x) * x;
  for (float x : b.right) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
}

AnalyserHistory::AnalyserHistory(double sr)
    : fft_work(kAnalyserHistoryFrames, {0.0, 0.0}),
      fft_plan(sonalith::Fft<double>::plan(kAnalyserHistoryFrames)),
      smoothed(kAnalyserHistoryFrames / 2, 0.0),
      sample_rate(sr) {}

Slot add_node(RenderGraph& g, const std::string& id, RenderNode node) {
  if (auto it = g.slot_of.find(id); it != g.slot_of.end()) {
    g.nodes[it->second] = std::move(node);
    return it->second;
  }
  const Slot slot = static_cast<Slot>(g.nodes.size());
  g.nodes.push_back(std::move(node));
  g.slot_ids.push_back(id);
  g.slot_out.emplace_back();
  g.slot_rings.emplace_back();
  g.inputs.emplace_back();
  g.slot_of.emplace(id, slot);
  return slot;
}

Slot slot_of(const RenderGraph& g, const std::string& id) {
  auto it = g.slot_of.find(id);
  return it == g.slot_of.end() ? kNoSlot : it->second;
}

Slot node_slot(const RenderGraph& g, const std::string& id) {
  const Slot slot = slot_of(g, id);
  return slot < g.nodes.size() ? slot : kNoSlot;
}

RenderNode* find_node(RenderGraph& g, const std::string& id) {
  const Slot slot = node_slot(g, id);
  return slot == kNoSlot ? nullptr : &g.nodes[slot];
}

StereoBuffer* slot_output(RenderGraph& g, const std::string& id) {
  const Slot slot = slot_of(g, id);
  return slot == kNoSlot ? nullptr : &g.slot_out[slot];
}

void attach_capture_rings(RenderGraph& g, const std::unordered_map<std::string, std::shared_ptr<StereoRing>>& rings) {
  for (Slot k = 0; k < g.slot_ids.size(); ++k)
    if (auto r = rings.find(g.slot_ids[k]); r != rings.end()) g.slot_rings[k] = r->second;
  for (Slot k : g.sources) {
    auto* s = std::get_if<SourceNode>(&g.nodes[k]);
    if (!s || !s->input) continue;
    if (auto r = rings.find(*s->input); r != rings.end()) s->live_ring = r->second;
  }
}

void write_bus_to_device(float* device, std::size_t samples, std::size_t c, const float* left, const float* right,
                         std::size_t l, std::size_t r) {
  if (c == 0) return;
  const std::size_t frames = samples / c;
  if (c == 1) {
    for (std::size_t i = 0; i < frames; ++i) device[i] = (left[i] + right[i]) * 0.5f;
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    float* frame = device + i * c;
    std::fill(frame, frame + c, 0.0f);
    if (l != r) {
      if (l < c) frame[l] = left[i];
      if (r < c) frame[r] = right[i];
    } else if (l < c) {
      frame[l] = (left[i] + right[i]) * 0.5f;
    }
  }
}

namespace {

void levels_of(const StereoBuffer& b, float& level, float& level_l, float& level_r) {
  level = rms_level(b);
  level_l = rms_channel(b.left);
  level_r = rms_channel(b.right);
}

// The frames of one capture ring in this pass. A ring feeds every consumer of the pass from one
// read: reading it again would take the next frames from the queue and so drain it twice as fast.
struct RingRead {
  const StereoRing* ring;
  const StereoBuffer* frames;
};

// The capture rings read in this pass, one read per ring. Small and fixed: a graph has few anchors.
class PassRingReads {
 public:
  const StereoBuffer& read(StereoRing& ring, StereoBuffer& into) {
    for (std::size_t k = 0; k < count_; ++k)
      if (reads_[k].ring == &ring) return *reads_[k].frames;
    read_input_ring(ring, into.left.data(), into.left.size(), into.right.data(), into.right.size());
    if (count_ < reads_.size()) reads_[count_++] = RingRead{&ring, &into};
    return into;
  }

 private:
  std::array<RingRead, kMaxPassRingReads> reads_{};
  std::size_t count_ = 0;
};

// Every pass buffer holds exactly the pass's frames (within their reserved room, so no allocation).
void size_pass_buffers(RenderGraph& g, std::size_t n) {
  if (n == g.block_frames) return;
  g.block_frames = n;
  resize_stereo(g.scratch, n);
  for (StereoBuffer& out : g.slot_out) resize_stereo(out, n);
  for (OutputBus& bus : g.buses) resize_stereo(bus.out, n);
}

// The playing sources whose grid an effect follows, each once, for the tempo-synced effects.
void collect_tempo_sources(RenderGraph& g) {
  g.tempo_sources.clear();
  for (const RenderNode& node : g.nodes) {
    const auto* fx = std::get_if<EffectNode>(&node);
    if (!fx || fx->followed_source == kNoSlot) continue;
    const auto* src = std::get_if<SourceNode>(&g.nodes[fx->followed_source]);
    if (!src || !src->playing) continue;
    bool known = false;
    for (const TempoSource& t : g.tempo_sources) known = known || t.source == fx->followed_source;
    if (known) continue;
    const double rate = src->pcm ? src->pcm->sample_rate : 1.0;
    if (g.tempo_sources.size() < g.tempo_sources.capacity())
      g.tempo_sources.push_back(TempoSource{fx->followed_source, src->position / rate, src->rate});
  }
}

// The sum of a node's inputs into the scratch buffer; false when it has none. An input that reads
// a capture ring is filled from it first.
bool sum_node_inputs(RenderGraph& g, Slot node, PassRingReads& ring_reads) {
  const std::vector<Slot>& from = g.inputs[node];
  if (from.empty()) return false;
  zero_stereo(g.scratch);
  for (Slot k : from) {
    StereoBuffer& out = g.slot_out[k];
    if (const std::shared_ptr<StereoRing>& ring = g.slot_rings[k]) {
      const StereoBuffer& frames = ring_reads.read(*ring, out);
      if (&frames != &out) copy_stereo(out, frames);
    }
    add_stereo(g.scratch, out);
  }
  return true;
}

// One node's output for the pass, from the sum of its inputs.
void process_node(RenderGraph& g, RenderNode& node, StereoBuffer& out, bool has_inputs, std::size_t n, double sr,
                  PassRingReads& ring_reads) {
  auto copy_or_zero = [&] {
    if (has_inputs) copy_stereo(out, g.scratch);
    else zero_stereo(out);
  };
  std::visit(
      [&](auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, SourceNode>) {
          zero_stereo(out);
          if (node.live_ring) {
            const StereoBuffer& frames = ring_reads.read(*node.live_ring, out);
            if (&frames != &out) copy_stereo(out, frames);
          } else {
            render_source(node, out, n, sr, g);
          }
        } else if constexpr (std::is_same_v<N, GainNode>) {
          copy_or_zero();
          scale_stereo(out, static_cast<float>(node.gain));
        } else if constexpr (std::is_same_v<N, EqNode>) {
          copy_or_zero();
          for (EqBand& band : node.bands)
            process_biquad_pair(band.biquad, 0, out.left.data(), band.biquad, 1, out.right.data(), n);
        } else if constexpr (std::is_same_v<N, FilterNode>) {
          copy_or_zero();
          process_biquad_pair(node.biquad, 0, out.left.data(), node.biquad, 1, out.right.data(), n);
        } else if constexpr (std::is_same_v<N, AnalyserNode>) {
          copy_or_zero();
          levels_of(out, node.level, node.level_l, node.level_r);
        } else if constexpr (std::is_same_v<N, MasterNode>) {
          copy_or_zero();
          scale_stereo(out, static_cast<float>(node.gain));
          levels_of(out, node.level, node.level_l, node.level_r);
        } else {
          copy_or_zero();
          render_effect(node, out, n, g.tempo_sources);
        }
      },
      node);
}

void process_nodes_in_order(RenderGraph& g, std::size_t n, double sr) {
  PassRingReads ring_reads;
  for (Slot k : g.order) {
    const bool has_inputs = sum_node_inputs(g, k, ring_reads);
    process_node(g, g.nodes[k], g.slot_out[k], has_inputs, n, sr, ring_reads);
  }
}

void mix_buses(RenderGraph& g) {
  for (OutputBus& bus : g.buses) {
    zero_stereo(bus.out);
    for (Slot k : bus.inputs) add_stereo(bus.out, g.slot_out[k]);
  }
}

// The master's output into the scope's circular history.
void record_scope(RenderGraph& g, std::size_t n) {
  if (g.master == kNoSlot) return;
  const StereoBuffer& mb = g.slot_out[g.master];
  const std::size_t frames = std::min(n, mb.size());
  for (std::size_t i = 0; i < frames; ++i) {
    g.scope_left[g.scope_pos] = mb.left[i];
    g.scope_right[g.scope_pos] = mb.right[i];
    g.scope_mono[g.scope_pos] = (mb.left[i] + mb.right[i]) * 0.5f;
    g.scope_pos = (g.scope_pos + 1) % kScopeFrames;
  }
}

// Each deck analyser's mono output into its history; written only while the graph is the
// history's only holder (a graph being replaced shares it and leaves it to the new one).
void record_analyser_histories(RenderGraph& g, std::size_t n) {
  for (AnalyserLink& link : g.analysers) {
    if (link.history.use_count() != 1) continue;
    AnalyserHistory& h = *link.history;
    const StereoBuffer& b = g.slot_out[link.analyser];
    const std::size_t frames = std::min(n, b.size());
    for (std::size_t i = 0; i < frames; ++i) {
      h.ring[h.write_pos] = (b.left[i] + b.right[i]) * 0.5f;
      h.write_pos = (h.write_pos + 1) % kAnalyserHistoryFrames;
      if (h.filled < kAnalyserHistoryFrames) ++h.filled;
    }
  }
}

// The bus the callback plays, or none: the graph's buses are few, so a scan finds it.
const OutputBus* own_bus(const RenderGraph& g, const std::string& id) {
  for (const OutputBus& bus : g.buses)
    if (bus.id == id) return &bus;
  return nullptr;
}

// The callback's own bus into its device buffer, from frame `first` on.
void write_own_bus(const RenderPassTarget& t, const OutputBus* own, std::size_t first, std::size_t n) {
  if (!own || t.channels == 0) return;
  const std::size_t begin = first * t.channels;
  const std::size_t end = std::min((first + n) * t.channels, t.device_len);
  if (begin < end)
    write_bus_to_device(t.device + begin, end - begin, t.channels, own->out.left.data(), own->out.right.data(),
                        t.left_index, t.right_index);
}

// The buses' rings from the table being read, when it is not the one they were taken from.
void resolve_bus_rings(RenderGraph& g, const BusRingTable::Reader& rings) {
  if (g.bus_rings_generation == rings.generation()) return;
  for (OutputBus& bus : g.buses) bus.ring = rings.find(bus.id);
  g.bus_rings_generation = rings.generation();
}

// Every other bus, interleaved, into the ring its own stream reads.
void push_secondary_buses(EngineContext& ctx, const OutputBus* own, RenderGraph& g, std::size_t n) {
  const auto rings = ctx.bus_rings.read();
  resolve_bus_rings(g, rings);
  for (const OutputBus& bus : g.buses) {
    if (&bus == own) continue;
    StereoRing* ring = bus.ring;
    if (!ring) continue;
    g.interleave.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      g.interleave[2 * i] = bus.out.left[i];
      g.interleave[2 * i + 1] = bus.out.right[i];
    }
    ring->push(g.interleave.data(), 2 * n);
  }
}

void report_ended_sources(RenderGraph& g, EventList& events) {
  for (const std::string* id : g.ended) events.push_source_ended(*id);
  g.ended.clear();
}

}  // namespace

void render_graph(EngineContext& ctx, const RenderPassTarget& target, RenderGraph& g, std::size_t first,
                  std::size_t n) {
  if (n == 0) return;
  size_pass_buffers(g, n);
  g.ended.clear();
  collect_tempo_sources(g);
  process_nodes_in_order(g, n, target.sample_rate);
  mix_buses(g);
  record_scope(g, n);
  record_analyser_histories(g, n);
  g.tempo_sources.clear();
  const OutputBus* own = own_bus(g, target.own_bus);
  write_own_bus(target, own, first, n);
  push_secondary_buses(ctx, own, g, n);
  report_ended_sources(g, target.events);
}

}  // namespace morva::audio
