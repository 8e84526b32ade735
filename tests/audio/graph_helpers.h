// Small builders shared by the audio tests.
#pragma once

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/graph_spec.h"
#include "audio/pcm.h"
#include "audio/render_graph.h"

namespace morva::audio::test {

// Aborts the whole test program on a bad spec, because a helper that returns a value cannot use
// ASSERT. Tests that expect a reading error call read_graph_spec_json themselves.
inline WireGraphSpec spec_from(const std::string& json) {
  auto r = read_graph_spec_json(json);
  if (!r.ok()) {
    std::cerr << "bad test spec: " << r.error() << "\n";
    std::abort();
  }
  return std::move(r.value());
}

// A spec with the given nodes and edges JSON, master "master" and one output "mix:out".
inline WireGraphSpec simple_spec(const std::string& nodes, const std::string& edges,
                                 const std::string& buffers = "[]", const std::string& outputs =
                                     R"([{"id":"mix:out","device":"default"}])") {
  // The arguments are pasted in as raw JSON, so each must be a complete array with its brackets.
  // Edges have to use the fixed id "master" to reach the master.
  return spec_from(R"({"buffers":)" + buffers + R"(,"nodes":)" + nodes + R"(,"edges":)" + edges +
                   R"(,"master":{"id":"master","gain":1},"outputs":)" + outputs + "}");
}

inline std::string source_json(const std::string& id, const std::string& buffer, double offset, bool playing,
                               double rate = 1, double pitch = 1, const std::string& loop = "null") {
  // std::to_string keeps six decimals, so a rate of 128.0 / 124 is read back as 1.032258. A test
  // that needs the full double sets it with an operation. loop is raw JSON, while id and buffer
  // are quoted here without escaping.
  return R"({"kind":"source","id":")" + id + R"(","buffer":")" + buffer + R"(","offset":)" +
         std::to_string(offset) + R"(,"playing":)" + (playing ? "true" : "false") + R"(,"rate":)" +
         std::to_string(rate) + R"(,"pitch":)" + std::to_string(pitch) + R"(,"loop":)" + loop + "}";
}

// Frame k of channel c holds (k + 1) * (c == 0 ? 1 : -1) / frames: easy to recognise.
inline std::shared_ptr<const DecodedPcm> ramp_pcm(std::size_t frames, double rate = 48000, std::size_t channels = 2) {
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = rate;
  pcm->channels.assign(channels, std::vector<float>(frames));
  // Counting from k + 1 keeps frame 0 apart from silence: with 48000 frames it holds 1 / 48000.
  // The opposite sign on the other channels shows a left and right swap.
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t k = 0; k < frames; ++k)
      pcm->channels[c][k] = static_cast<float>(k + 1) / static_cast<float>(frames) * (c == 0 ? 1.0f : -1.0f);
  return pcm;
}

inline std::shared_ptr<const DecodedPcm> sine_pcm(std::size_t frames, double freq, double rate = 48000,
                                                  float amplitude = 0.5f) {
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = rate;
  pcm->channels.assign(2, std::vector<float>(frames));
  for (std::size_t k = 0; k < frames; ++k) {
    // Both channels carry the same wave, so a meter should read amplitude / sqrt(2), about 0.354
    // at the default 0.5.
    const float v = amplitude * static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(k) / rate));
    pcm->channels[0][k] = v;
    pcm->channels[1][k] = v;
  }
  return pcm;
}

// Gives a reference into the graph itself, so a test can change the node that will be rendered; it
// must not be kept once the graph is replaced. An unknown id throws std::out_of_range, a node of
// another type std::bad_variant_access.
template <typename N>
N& node_as(RenderGraph& g, const std::string& id) {
  RenderNode* node = find_node(g, id);
  if (!node) throw std::out_of_range("no node " + id);
  return std::get<N>(*node);
}

// The pass output of a node or an anchor.
inline const StereoBuffer& output_of(RenderGraph& g, const std::string& id) {
  const StereoBuffer* out = slot_output(g, id);
  if (!out) throw std::out_of_range("no slot " + id);
  return *out;
}

// The id of a source's meter, "" when it has none.
inline std::string meter_of(const RenderGraph& g, const std::string& source_id) {
  // g.sources and g.meters run in parallel: entry k of one belongs to entry k of the other, and
  // kNoSlot marks a source without a meter.
  for (std::size_t k = 0; k < g.sources.size(); ++k)
    if (g.slot_ids.at(g.sources[k]) == source_id) return g.meters[k] == kNoSlot ? "" : g.slot_ids.at(g.meters[k]);
  throw std::out_of_range("no source " + source_id);
}

// The ids of a list of slots.
inline std::vector<std::string> ids_of(const RenderGraph& g, const std::vector<Slot>& slots) {
  // Keeps the order and any duplicates of the list, so callers can compare sequences.
  std::vector<std::string> ids;
  for (Slot k : slots) ids.push_back(g.slot_ids.at(k));
  return ids;
}

}  // namespace morva::audio::test
