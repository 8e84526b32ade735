// The graph specification the interface sends with `audio_apply`: the records, their defaults,
// and the reader that turns JSON text into them with the exact messages the command reports.
//
// Records are read by key (unknown keys ignored, a repeated key an error) or as arrays of their
// field values in declaration order; trailing fields with a default may be left out of an array.
//
// Thread-safe: yes (pure functions). Realtime-safe: no (allocates).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/result.h"
#include "morva/shell/json.h"

namespace morva::audio {

struct WireBuffer {
  std::string id;
  std::optional<std::string> path;
  bool upload = false;
};

struct LoopRegion {
  double start = 0;
  double end = 0;
};

struct GridRef {
  double bpm = 0;
  std::string source_id;
  double anchor_time = 0;
  double anchor_beat = 0;
};

enum class FilterType { Lowpass, Highpass };
enum class EffectKind { Reverb, Echo, Chorus, Stutter };

struct SourceSpec {
  std::string id;
  std::optional<std::string> buffer;
  std::optional<std::string> input;
  double offset = 0;
  bool playing = false;
  double rate = 1;
  double pitch = 1;
  std::optional<LoopRegion> loop;
};

struct GainSpec {
  std::string id;
  double gain = 1;
};

struct EqSpec {
  std::string id;
  std::uint8_t bands = 3;
  double low = 0, lo_mid = 0, mid = 0, hi_mid = 0, high = 0;
};

struct FilterSpec {
  std::string id;
  FilterType type = FilterType::Lowpass;
  double frequency = 0;
  double q = 0;
  double gain = 0;
};

struct AnalyserSpec {
  std::string id;
};

struct EffectSpec {
  std::string id;
  std::optional<EffectKind> effect;
  double level = 0;
  double time = 0;
  double feedback = 0;
  double tone_hz = 0;
  double damping_hz = 18000;
  bool freeze = false;
  bool send_gate = true;
  double lfo_rate = 0;
  double lfo_amp = 0;
  double lfo_beats = 0;
  bool wide = false;
  double sub = 0;
  std::uint64_t repeat = 0;
  bool filter = false;
  bool shimmer = false;
  FilterType tone_type = FilterType::Lowpass;
};

using NodeSpec = std::variant<SourceSpec, GainSpec, EqSpec, FilterSpec, AnalyserSpec, EffectSpec>;

// The id of any node variant.
const std::string& node_id(const NodeSpec& node);

struct MasterSpec {
  std::string id;
  double gain = 1;
};

struct WireChannels {
  std::uint16_t left = 0;
  std::uint16_t right = 1;
};

struct OutputSpec {
  std::string id;
  std::string device;
  WireChannels channels;
};
using InputSpec = OutputSpec;

struct WireGraphSpec {
  std::vector<WireBuffer> buffers;
  std::vector<NodeSpec> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
  MasterSpec master;
  std::vector<OutputSpec> outputs;
  std::vector<InputSpec> inputs;
};

// Readers over a value as the bridge parsed it (repeated keys kept in document order, so each
// record decides per key, in reading order, and the first error ends the reading).
Result<WireGraphSpec> read_graph_spec(const shell::Json& value);
Result<std::optional<LoopRegion>> read_loop_region_or_null(const shell::Json& value);
Result<std::optional<GridRef>> read_grid_ref_or_null(const shell::Json& value);

// Convenience readers over JSON text; a text that is no JSON gives the parser's message.
Result<WireGraphSpec> read_graph_spec_json(std::string_view text);
Result<std::optional<LoopRegion>> read_loop_region_json(std::string_view text);
Result<std::optional<GridRef>> read_grid_ref_json(std::string_view text);

}  // namespace morva::audio
