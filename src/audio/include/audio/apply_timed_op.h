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

// Applies a due operation and lets go of it, except an alignment whose follower or reference has
// no audio yet: the follower keeps that one until redo_waiting_alignments finds both with audio.
void apply_due_op(RenderGraph& graph, std::unique_ptr<ScheduledOp> entry);
// Redoes the alignments that waited for audio now there (after audio was installed, and when a
// graph takes over). A follower that has not played since its audio came lands without a fade.
void redo_waiting_alignments(RenderGraph& graph);

void retune_biquad(Biquad& b, double frequency, double q, double gain_db);
void set_biquad_kind(Biquad& b, BiquadKind kind);

}  // namespace morva::audio
