// Timed changes to the live render graph, applied by the main render callback at exact frames.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/graph_spec.h"

namespace morva::audio {

struct SetPlaying {
  std::string source_id;
  bool playing = false;
};
struct Seek {
  std::string source_id;
  double offset = 0;
};
struct SeekRel {
  std::string source_id;
  double rel = 0;
};
struct AlignPhase {
  std::string target_id;
  std::string ref_id;
  double delta_cells = 0;
  double target_cell = 0;
  double target_cell_start = 0;
  double ref_cell = 0;
  double ref_cell_start = 0;
};
struct AlignGrid {
  std::string target_id;
  std::string ref_id;
  std::vector<double> target_grid;
  std::vector<double> ref_grid;
};
struct SeekAtBeat {
  std::string source_id;
  double offset = 0;
  double beat = 0;
  double cell = 0;
  std::optional<double> loop_end;
};
struct SetLoop {
  std::string source_id;
  std::optional<LoopRegion> region;
};
struct SetParam {
  std::string node_id;
  std::string param;
  double value = 0;
};
struct SetGrid {
  std::string node_id;
  std::optional<GridRef> grid;
};

using RenderOp =
    std::variant<SetPlaying, Seek, SeekRel, AlignPhase, AlignGrid, SeekAtBeat, SetLoop, SetParam, SetGrid>;

// When a timed operation takes effect: now, or a time in engine seconds.
struct When {
  bool now = true;
  double seconds = 0;
  static When at(double s) { return When{false, s}; }
  static When immediately() { return When{}; }
};

// Timed operations the schedule holds without growing, and the most one block applies (more
// wait for the next block, counted as Overflow::DueOps).
constexpr std::size_t kReservedScheduledOps = 256;

struct ScheduledOp {
  double at = 0;
  RenderOp op;
};

// Writes the operation's debug form ("SetPlaying { source_id: \"a\", playing: true }") into
// buf (NUL-terminated, truncated to fit). Returns the length written. Realtime-safe: yes.
std::size_t format_render_op(const RenderOp& op, char* buf, std::size_t size);

}  // namespace morva::audio
