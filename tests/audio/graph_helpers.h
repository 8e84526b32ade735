// Small builders shared by the audio tests.
#pragma once

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "audio/graph_spec.h"
#include "audio/pcm.h"
#include "audio/render_graph.h"

namespace morva::audio::test {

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
  return spec_from(R"({"buffers":)" + buffers + R"(,"nodes":)" + nodes + R"(,"edges":)" + edges +
                   R"(,"master":{"id":"master","gain":1},"outputs":)" + outputs + "}");
}

inline std::string source_json(const std::string& id, const std::string& buffer, double offset, bool playing,
                               double rate = 1, double pitch = 1, const std::string& loop = "null") {
  return R"({"kind":"source","id":")" + id + R"(","buffer":")" + buffer + R"(","offset":)" +
         std::to_string(offset) + R"(,"playing":)" + (playing ? "true" : "false") + R"(,"rate":)" +
         std::to_string(rate) + R"(,"pitch":)" + std::to_string(pitch) + R"(,"loop":)" + loop + "}";
}

// Frame k of channel c holds (k + 1) * (c == 0 ? 1 : -1) / frames: easy to recognise.
inline std::shared_ptr<const DecodedPcm> ramp_pcm(std::size_t frames, double rate = 48000, std::size_t channels = 2) {
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = rate;
  pcm->channels.assign(channels, std::vector<float>(frames));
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
    const float v = amplitude * static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(k) / rate));
    pcm->channels[0][k] = v;
    pcm->channels[1][k] = v;
  }
  return pcm;
}

template <typename N>
N& node_as(RenderGraph& g, const std::string& id) {
  return std::get<N>(g.nodes.at(id));
}

}  // namespace morva::audio::test
