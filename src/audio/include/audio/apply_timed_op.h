// Applying render operations to the live graph, and taking the due ones from the schedule.
// Render thread only. Realtime-safe: yes.
#pragma once

#include "audio/engine_state.h"
#include "audio/render_graph.h"

namespace morva::audio {

// The predicate run over the schedule: true keeps the entry; a due entry (at < start + duration)
// is moved into `due` and false returned.
bool take_due_ops(double block_start, double block_duration, std::vector<std::unique_ptr<ScheduledOp>>& due,
                  std::unique_ptr<ScheduledOp>& entry);

void apply_render_op(RenderGraph& graph, const RenderOp& op);

void retune_biquad(Biquad& b, double frequency, double q, double gain_db);
void set_biquad_kind(Biquad& b, BiquadKind kind);

}  // namespace morva::audio
