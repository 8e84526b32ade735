/*
 * Applies timed operations to the audio render graph: play state, seeks, alignments, loops,
 * parameters and beat grids. take_due_ops moves the entries due in a block into a list of fixed
 * capacity; apply_due_op runs an entry through apply_render_op, or parks an alignment on its
 * follower while audio is missing, and redo_waiting_alignments runs parked ones later. Entries
 * that are done or replaced go to retire instead of being destroyed on the spot. Operations carry
 * seconds while sources keep their position in frames, so the overloads convert with the audio's
 * sample rate. An operation that names an unknown node does nothing.
 */
#include "audio/apply_timed_op.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <sonalith/numeric.h>

#include "audio/overflow.h"
#include "audio/render_pass.h"
#include "audio/retire.h"

namespace morva::audio {

// Returns whether the entry stays scheduled; after false, `entry` is null and has to leave the
// schedule. For a block from 1.0 lasting 0.01, an entry at 1.005 is taken and one at 1.01 stays.
// Entries from before the block are taken too, which is how one left over from a full list is
// caught up.
bool take_due_ops(double block_start, double block_duration, std::vector<std::unique_ptr<ScheduledOp>>& due,
                  std::unique_ptr<ScheduledOp>& entry) {
  if (entry->at < block_start + block_duration) {
    // Growing the list would allocate memory, so a full list counts as an overflow instead.
    if (due.size() == due.capacity()) {
      count_overflow(Overflow::DueOps);  // it stays scheduled and is applied in a later block
      return true;
    }
    due.push_back(std::move(entry));
    return false;
  }
  return true;
}

// Skips the costly design when nothing moved noticeably. The comparison uses the stored values,
// which a skipped call leaves alone, so a run of tiny steps still takes effect once their sum
// reaches 1e-9. Only the coefficients are replaced.
void retune_biquad(Biquad& b, double frequency, double q, double gain_db) {
  if (std::fabs(frequency - b.freq) < 1e-9 && std::fabs(q - b.q) < 1e-9 && std::fabs(gain_db - b.gain_db) < 1e-9)
    return;
  b.freq = frequency;
  b.q = q;
  b.gain_db = gain_db;
  b.c = Biquad::design(b.kind, b.freq, b.q, b.gain_db, b.sample_rate);
}

void set_biquad_kind(Biquad& b, BiquadKind kind) {
  if (b.kind == kind) return;
  b.kind = kind;
  b.c = Biquad::design(b.kind, b.freq, b.q, b.gain_db, b.sample_rate);
}

namespace {

// Null both for an unknown id and for a node that is not a source, so callers need one test.
SourceNode* source_of(RenderGraph& g, const std::string& id) {
  RenderNode* n = find_node(g, id);
  return n ? std::get_if<SourceNode>(n) : nullptr;
}

double pcm_rate(const SourceNode& s) { return s.pcm ? s.pcm->sample_rate : 1.0; }
double duration_frames(const SourceNode& s) { return s.pcm ? static_cast<double>(s.pcm->frames()) : 0.0; }
double clamped(const SourceNode& s, double frames) {
  return sonalith::clamp_finite(frames, 0.0, duration_frames(s), 0.0);
}
bool has_audio(const SourceNode& s) { return s.pcm && s.pcm->frames() > 0; }

// A later move of the source replaces an alignment that waits for audio.
void drop_waiting_alignment(SourceNode& s) { retire(std::move(s.waiting_alignment)); }

// Phase within a cell, or none when the position is unusable.
std::optional<double> cell_phase(double p, double cell, double start) {
  // `!(cell > 0)` also turns away NaN. A position up to one cell before the start is still usable.
  if (p < 0 || !(cell > 0) || p - start < -cell) return std::nullopt;
  // fmod keeps the sign of its first argument, so a cell is added and the remainder taken again.
  // With p 0.3, start 0.4 and cell 0.5: -0.1 becomes 0.4, which is phase 0.8.
  return std::fmod(std::fmod(p - start, cell) + cell, cell) / cell;
}

// Past the end it gives the last line, so the result can lie before `t`. The grid must not be
// empty; AlignGrid checks that first.
double first_at_or_after(const std::vector<double>& grid, double t) {
  for (double g : grid)
    if (g >= t) return g;
  return grid.back();
}

void apply(RenderGraph& g, const SetPlaying& op) {
  SourceNode* s = source_of(g, op.source_id);
  if (!s) return;
  // Both starting and stopping cancel a pending jump, a running fade and an armed seek, even when
  // the play state does not change. An alignment that waits for audio is kept.
  s->pending_jump.reset();
  s->fade = FadeState::None;
  s->fade_from = s->old_position = 0;
  s->fade_remaining = s->fade_length = 0;
  s->deferred = DeferredState::None;
  // Only a real change from stopped to playing gets here. A source that stands at its end starts
  // over from 0, and its end can be reported again.
  if (op.playing && !s->playing) {
    if (has_audio(*s) && s->position >= static_cast<double>(s->pcm->frames()))
      s->position = 0;
    s->ended_reported = false;
    s->resync = true;
  }
  s->playing = op.playing;
}

void apply(RenderGraph& g, const Seek& op) {
  SourceNode* s = source_of(g, op.source_id);
  if (!s) return;
  drop_waiting_alignment(*s);
  s->deferred = DeferredState::None;
  // Seconds to frames: 2.5 s at 44100 Hz is frame 110250, held within the length of the audio.
  seek_source(*s, clamped(*s, op.offset * pcm_rate(*s)));
}

void apply(RenderGraph& g, const SeekRel& op) {
  SourceNode* s = source_of(g, op.source_id);
  if (!s) return;
  drop_waiting_alignment(*s);
  s->deferred = DeferredState::None;
  // Counted from the position at the moment the operation is applied, not from when it was
  // scheduled.
  seek_source(*s, clamped(*s, s->position + op.rel * pcm_rate(*s)));
}

// Moves the target so that its phase within its cell matches the reference's, plus `delta_cells`.
// A waiting alignment is dropped even when a phase turns out unusable; an armed seek survives that
// case.
void apply(RenderGraph& g, const AlignPhase& op) {
  SourceNode* t = source_of(g, op.target_id);
  SourceNode* r = source_of(g, op.ref_id);
  if (!t || !r) return;
  drop_waiting_alignment(*t);
  const auto pt = cell_phase(source_position(*t).first, op.target_cell, op.target_cell_start);
  if (!pt) return;
  const auto pr = cell_phase(source_position(*r).first, op.ref_cell, op.ref_cell_start);
  if (!pr) return;
  // Takes the shorter way round, so the move is at most half a cell before `delta_cells` is added.
  // Target phase 0.9 and reference 0.1 give 0.8, which becomes -0.2: the target goes 0.2 cells
  // forward, not 0.8 back.
  double d = *pt - *pr;
  if (d > 0.5) d -= 1;
  else if (d <= -0.5) d += 1;
  t->deferred = DeferredState::None;
  seek_source(*t, clamped(*t, t->position + (op.delta_cells - d) * op.target_cell * pcm_rate(*t)));
}

// Places the target so that both sources reach a grid line at the same moment, even when they play
// at different rates.
void apply(RenderGraph& g, const AlignGrid& op) {
  SourceNode* t = source_of(g, op.target_id);
  SourceNode* r = source_of(g, op.ref_id);
  if (!t || !r) return;
  drop_waiting_alignment(*t);
  const double tp = source_position(*t).first;
  const double rp = source_position(*r).first;
  if (op.ref_grid.empty() || op.target_grid.empty()) return;
  const double rn = first_at_or_after(op.ref_grid, rp);
  double tn = first_at_or_after(op.target_grid, tp);
  // The reference's distance to its next line, divided by its rate, is real time; times the
  // target's rate it is target audio. From 10.2 to 10.5 at rate 1 with a target rate of 1.2 gives
  // 0.36, so a target line at 4.0 puts the target at 3.64. Past the last reference line the
  // distance counts as 0.
  const double w = std::max(rn - rp, 0.0) / r->rate * t->rate;
  double x = tn - w;
  for (std::size_t k = 0; x < 0 && k < op.target_grid.size(); ++k) {
    tn = first_at_or_after(op.target_grid, tn + 0.001);
    x = tn - w;
  }
  t->deferred = DeferredState::None;
  seek_source(*t, clamped(*t, x * pcm_rate(*t)));
}

// Arms a seek that lands when playback reaches `beat`. The values are stored in frames; offset,
// beat and loop end are clamped to the audio, while the cell is a length and is only converted.
void apply(RenderGraph& g, const SeekAtBeat& op) {
  SourceNode* s = source_of(g, op.source_id);
  if (!s) return;
  drop_waiting_alignment(*s);
  const double rate = pcm_rate(*s);
  if (op.loop_end) {
    s->deferred = DeferredState::ArmedWithLoopEnd;
    s->deferred_loop_end = clamped(*s, *op.loop_end * rate);
  } else {
    s->deferred = DeferredState::Armed;
  }
  s->deferred_offset = clamped(*s, op.offset * rate);
  s->deferred_landing = clamped(*s, op.beat * rate);
  s->deferred_cell = op.cell * rate;
  // The page picks the beat from a position one telemetry period and one command old, so the
  // deck may already be past it: the jump lands at once, as far past the target as the deck is
  // past its beat, and keeps the deck's phase.
  if (s->playing && has_audio(*s) && !s->loop && s->position > s->deferred_landing)
    land_deferred_seek(*s, s->position, duration_frames(*s));
}

void apply(RenderGraph& g, const SetLoop& op) {
  SourceNode* s = source_of(g, op.source_id);
  if (!s) return;
  s->loop = op.region;
  // Resynchronisation is asked for when a loop is removed, not when one is set.
  if (!op.region) s->resync = true;
}

void set_param(EffectNode& fx, const std::string& p, double v) {
  // Switches arrive as numbers, and above 0.5 means on. Names that match no branch, or that this
  // effect does not have, change nothing.
  const bool on = v > 0.5;
  if (p == "level") {
    fx.level = v;
  } else if (p == "sendGate") {
    fx.send_gate = on ? 1.0 : 0.0;
  } else if (p == "time") {
    if (fx.echo)
      for (DelayLine& l : fx.echo->lines) l.set_delay(v);
    // One time value drives the eight combs, each with its own left and right scale, so their
    // delays keep their proportions.
    if (fx.reverb)
      for (std::size_t k = 0; k < 8; ++k) {
        fx.reverb->combs[k].delay[0].set_delay(kReverbLeftScale[k] * v);
        fx.reverb->combs[k].delay[1].set_delay(kReverbRightScale[k] * v);
      }
    if (fx.chorus) {
      ChorusFx& c = *fx.chorus;
      c.base_left = v;
      c.lines[0].set_delay(v);
      // A wide chorus delays the right side by a quarter more: 0.02 becomes 0.025. The `wide`
      // branch applies the same factor, so the two settings can come in either order.
      c.base_right = c.wide ? v * 1.25 : v;
      c.lines[1].set_delay(c.base_right);
    }
    if (fx.stutter) fx.stutter->time = v;
  } else if (p == "tone" || p == "toneType") {
    Biquad* tone = fx.echo ? &fx.echo->tone
                   : fx.reverb ? &fx.reverb->tone
                   : fx.chorus ? &fx.chorus->tone
                   : fx.stutter ? &fx.stutter->tone
                                : nullptr;
    if (!tone) return;
    // Only the frequency moves here; changing the type keeps the frequency already set.
    if (p == "tone") retune_biquad(*tone, v, 0.5, 0);
    else set_biquad_kind(*tone, on ? BiquadKind::Highpass : BiquadKind::Lowpass);
  } else if (p == "feedback") {
    if (fx.echo) fx.echo->feedback = v;
    if (fx.reverb)
      for (Comb& c : fx.reverb->combs) c.fb = v;
    if (fx.chorus) fx.chorus->feedback = {v, v};
  } else if (p == "damping") {
    if (fx.reverb)
      for (Comb& c : fx.reverb->combs) retune_biquad(c.damp, v, 0.7071067811865476, -18);
  } else if (p == "freeze") {
    // Closes the reverb's input and leaves the feedback alone, so the sound already inside goes on
    // without new sound.
    if (fx.reverb) fx.reverb->input_gain = on ? 0.0 : 1.0;
  } else if (p == "shimmer") {
    if (fx.reverb)
      for (ShimmerState& st : fx.reverb->shimmer) {
        // Anchored before it is enabled, and again each time `on` arrives, even if the shimmer was
        // already running.
        if (on) st.reanchor(st.slot);
        st.enabled = on;
      }
  } else if (p == "wide") {
    if (fx.chorus) {
      ChorusFx& c = *fx.chorus;
      c.wide = on;
      c.base_right = on ? c.base_left * 1.25 : c.base_left;
      c.lines[1].set_delay(c.base_right);
    }
  } else if (p == "lfoRate") {
    if (fx.chorus) fx.chorus->lfo_rate = v;
  } else if (p == "lfoAmp") {
    if (fx.chorus) fx.chorus->lfo_amp = v;
  } else if (p == "lfoBeats") {
    if (fx.chorus) fx.chorus->lfo_beats = v;
  } else if (p == "sub") {
    if (fx.stutter) fx.stutter->sub = v;
  } else if (p == "repeat") {
    // The fraction is cut toward zero: 3.9 repeats become 3.
    if (fx.stutter) fx.stutter->repeat = sonalith::saturate_cast<std::int64_t>(std::trunc(v));
  } else if (p == "filter") {
    if (fx.stutter) fx.stutter->filter = on;
  } else if (p == "hold") {
    if (fx.stutter) fx.stutter->hold = on;
  }
}

// The node's type decides which names count, so the same name can mean different things and an
// unsuitable one is ignored.
void apply(RenderGraph& g, const SetParam& op) {
  RenderNode* n = find_node(g, op.node_id);
  if (!n) return;
  const std::string& p = op.param;
  const double v = op.value;
  std::visit(
      [&](auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, SourceNode>) {
          if (p == "rate") node.rate = v;
          else if (p == "pitch") node.pitch = bounded_pitch(v);
        } else if constexpr (std::is_same_v<N, GainNode> || std::is_same_v<N, MasterNode>) {
          if (p == "gain") node.gain = v;
        } else if constexpr (std::is_same_v<N, EqNode>) {
          // The parameter's name selects the band and the value is its gain in dB; frequency and Q
          // stay as they are.
          for (EqBand& band : node.bands)
            if (band.name == p) retune_biquad(band.biquad, band.frequency, band.biquad.q, v);
        } else if constexpr (std::is_same_v<N, FilterNode>) {
          if (p == "q") retune_biquad(node.biquad, node.biquad.freq, v, node.biquad.gain_db);
          else if (p == "frequency") retune_biquad(node.biquad, v, node.biquad.q, node.biquad.gain_db);
        } else if constexpr (std::is_same_v<N, EffectNode>) {
          set_param(node, p, v);
        }
      },
      *n);
}

void apply(RenderGraph& g, const SetGrid& op) {
  RenderNode* n = find_node(g, op.node_id);
  EffectNode* fx = n ? std::get_if<EffectNode>(n) : nullptr;
  if (!fx) return;
  // Copying a grid copies its source id; ids that fit the existing storage copy without
  // allocating (assign reuses capacity).
  auto copy_grid = [&](std::optional<GridRef>& into) {
    if (!op.grid) {
      into.reset();
      return;
    }
    // An existing grid is reused rather than replaced, which keeps the storage of its id.
    if (!into) into.emplace();
    into->bpm = op.grid->bpm;
    into->source_id.assign(op.grid->source_id);
    into->anchor_time = op.grid->anchor_time;
    into->anchor_beat = op.grid->anchor_beat;
  };
  if (fx->stutter) {
    copy_grid(fx->stutter->grid);
    // Without a grid the stutter's own clock starts again from 0.
    if (!op.grid) fx->stutter->clock = 0;
  }
  if (fx->chorus) copy_grid(fx->chorus->grid);
  // The id is resolved to a slot once, here. Removing the grid also ends the following; effects
  // other than stutter and chorus keep their value.
  if (fx->stutter || fx->chorus) fx->followed_source = op.grid ? node_slot(g, op.grid->source_id) : kNoSlot;
}

// Debug-form writer into a fixed buffer.
struct Writer {
  char* p;
  char* end;
  void put(std::string_view s) {
    for (char c : s) {
      // One byte is kept for the closing zero. Text that does not fit is dropped silently.
      if (p + 1 >= end) return;
      *p++ = c;
    }
  }
  void str(const std::string& s) {
    put("\"");
    for (char c : s) {
      // Quotes and backslashes are escaped; other characters, control characters included, pass
      // unchanged.
      if (c == '"' || c == '\\') put("\\");
      char one[2] = {c, 0};
      put(one);
    }
    put("\"");
  }
  void num(double x) {
    if (std::isnan(x)) return put("NaN");
    if (std::isinf(x)) return put(x > 0 ? "inf" : "-inf");
    char buf[64];
    const double a = std::fabs(x);
    // Plain digits from 0.0001 up to 1e16, and for zero; the exponent form otherwise. In both
    // ranges the shortest exact form fits well within 64 bytes.
    if (a == 0 || (a >= 1e-4 && a < 1e16)) {
      auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
      std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
      put(s);
      // Marks whole numbers as floating point: 3 is written as 3.0.
      if (s.find('.') == std::string_view::npos) put(".0");
      return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // "1.5e+20" -> "1.5e20", "1e-07" -> "1e-7"
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = s.find('e');
    put(s.substr(0, e + 1));
    std::string_view ex = s.substr(e + 1);
    if (!ex.empty() && ex[0] == '-') put("-");
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    while (ex.size() > 1 && ex[0] == '0') ex.remove_prefix(1);
    put(ex);
  }
  void boolean(bool b) { put(b ? "true" : "false"); }
  void field(const char* name, bool first) {
    put(first ? " " : ", ");
    put(name);
    put(": ");
  }
};

}  // namespace

void apply_render_op(RenderGraph& graph, const RenderOp& op) {
  // The overload is chosen by the operation's type, so a new kind of operation without its own
  // `apply` does not compile.
  std::visit([&](const auto& o) { apply(graph, o); }, op);
}

namespace {

// The follower and the reference of an alignment, or nulls for any other operation.
std::pair<SourceNode*, SourceNode*> alignment_sources(RenderGraph& g, const RenderOp& op) {
  if (const auto* a = std::get_if<AlignGrid>(&op)) return {source_of(g, a->target_id), source_of(g, a->ref_id)};
  if (const auto* a = std::get_if<AlignPhase>(&op)) return {source_of(g, a->target_id), source_of(g, a->ref_id)};
  return {nullptr, nullptr};
}

}  // namespace

// Takes ownership of the entry: it is either parked on the follower or applied and retired. An
// alignment whose sources do not both exist is not parked; it runs without effect and is retired.
void apply_due_op(RenderGraph& graph, std::unique_ptr<ScheduledOp> entry) {
  const auto [follower, reference] = alignment_sources(graph, entry->op);
  if (follower && reference && (!has_audio(*follower) || !has_audio(*reference))) {
    // One alignment waits per source, and the newer one wins.
    retire(std::move(follower->waiting_alignment));
    follower->waiting_alignment = std::move(entry);
    return;
  }
  apply_render_op(graph, entry->op);
  retire(std::move(entry));
}

void redo_waiting_alignments(RenderGraph& graph) {
  for (Slot k : graph.sources) {
    auto* s = std::get_if<SourceNode>(&graph.nodes[k]);
    if (!s || !s->waiting_alignment) continue;
    const auto [follower, reference] = alignment_sources(graph, s->waiting_alignment->op);
    // The ids are looked up again because the graph may have changed meanwhile. If the follower's
    // id no longer leads to this source, or audio is still missing, the entry goes on waiting.
    if (follower != s || !reference || !has_audio(*s) || !has_audio(*reference)) continue;
    // Read before the operation runs, so that it reflects the state before the move.
    const bool heard = s->key_lock_switch != KeyLockSwitch::Unknown;
    // Taken out of the source first, because applying an alignment retires whatever waits there,
    // which would otherwise be the very operation being applied.
    std::unique_ptr<ScheduledOp> entry = std::move(s->waiting_alignment);
    apply_render_op(graph, entry->op);
    retire(std::move(entry));
    if (!heard) land_without_fade(*s);
  }
}

// Writes the operation as text into the caller's buffer without allocating, and returns the length
// without the closing zero. Longer text is cut to size - 1 characters; a size of 0 writes nothing,
// not even the zero.
std::size_t format_render_op(const RenderOp& op, char* buf, std::size_t size) {
  if (size == 0) return 0;
  Writer w{buf, buf + size};
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, SetPlaying>) {
          w.put("SetPlaying {");
          w.field("source_id", true), w.str(o.source_id);
          w.field("playing", false), w.boolean(o.playing);
        } else if constexpr (std::is_same_v<O, Seek>) {
          w.put("Seek {");
          w.field("source_id", true), w.str(o.source_id);
          w.field("offset", false), w.num(o.offset);
        } else if constexpr (std::is_same_v<O, SeekRel>) {
          w.put("SeekRel {");
          w.field("source_id", true), w.str(o.source_id);
          w.field("rel", false), w.num(o.rel);
        } else if constexpr (std::is_same_v<O, AlignPhase>) {
          w.put("AlignPhase {");
          w.field("target_id", true), w.str(o.target_id);
          w.field("ref_id", false), w.str(o.ref_id);
          w.field("delta_cells", false), w.num(o.delta_cells);
          w.field("target_cell", false), w.num(o.target_cell);
          w.field("target_cell_start", false), w.num(o.target_cell_start);
          w.field("ref_cell", false), w.num(o.ref_cell);
          w.field("ref_cell_start", false), w.num(o.ref_cell_start);
        } else if constexpr (std::is_same_v<O, AlignGrid>) {
          w.put("AlignGrid {");
          w.field("target_id", true), w.str(o.target_id);
          w.field("ref_id", false), w.str(o.ref_id);
          for (int k = 0; k < 2; ++k) {
            const auto& grid = k == 0 ? o.target_grid : o.ref_grid;
            w.field(k == 0 ? "target_grid" : "ref_grid", false);
            w.put("[");
            for (std::size_t i = 0; i < grid.size(); ++i) {
              if (i) w.put(", ");
              w.num(grid[i]);
            }
            w.put("]");
          }
        } else if constexpr (std::is_same_v<O, SeekAtBeat>) {
          w.put("SeekAtBeat {");
          w.field("source_id", true), w.str(o.source_id);
          w.field("offset", false), w.num(o.offset);
          w.field("beat", false), w.num(o.beat);
          w.field("cell", false), w.num(o.cell);
          w.field("loop_end", false);
          if (o.loop_end) w.put("Some("), w.num(*o.loop_end), w.put(")");
          else w.put("None");
        } else if constexpr (std::is_same_v<O, SetLoop>) {
          w.put("SetLoop {");
          w.field("source_id", true), w.str(o.source_id);
          w.field("region", false);
          if (o.region) {
            w.put("Some(LoopRegion { start: "), w.num(o.region->start);
            w.put(", end: "), w.num(o.region->end), w.put(" })");
          } else {
            w.put("None");
          }
        } else if constexpr (std::is_same_v<O, SetParam>) {
          w.put("SetParam {");
          w.field("node_id", true), w.str(o.node_id);
          w.field("param", false), w.str(o.param);
          w.field("value", false), w.num(o.value);
        } else {
          // The last kind has no type test of its own, so a new operation needs a branch above
          // this one.
          w.put("SetGrid {");
          w.field("node_id", true), w.str(o.node_id);
          w.field("grid", false);
          if (o.grid) {
            w.put("Some(GridRef { bpm: "), w.num(o.grid->bpm);
            w.put(", source_id: "), w.str(o.grid->source_id);
            w.put(", anchor_time: "), w.num(o.grid->anchor_time);
            w.put(", anchor_beat: "), w.num(o.grid->anchor_beat), w.put(" })");
          } else {
            w.put("None");
          }
        }
        w.put(" }");
      },
      op);
  *w.p = '\0';
  return static_cast<std::size_t>(w.p - buf);
}

}  // namespace morva::audio
