// Effect rendering: echo, reverb with its octave-up shimmer, chorus and the tempo-locked stutter.
// Each is a send/return effect: the node's buffer holds what was sent to it and becomes the wet
// signal only.
#include <algorithm>
#include <cmath>

#include <sonalith/numeric.h>

#include "audio/render_pass.h"

namespace morva::audio {

namespace {

using sonalith::f32;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFallbackBpm = 120;
constexpr double kTempoFloor = 0.001;
constexpr double kChorusDelayFloor = 0.0005;
constexpr float kCombMix = 0.125f;

// A null grid means there is no tempo to follow: the chorus then runs at its own rate and the
// stutter on its own clock.
struct Tempo {
  const GridRef* grid = nullptr;
  double beat0 = 0;  // beat at the start of the pass
};

// Picks the node's grid, then places it in time by the position of the source the node follows.
// The result is empty when there is no grid or the source is not in the table.
Tempo find_tempo(const EffectNode& node, const std::vector<TempoSource>& table) {
  const GridRef* grid = nullptr;
  if (node.stutter && node.stutter->grid) grid = &*node.stutter->grid;
  else if (node.chorus && node.chorus->lfo_beats > 0 && node.chorus->grid) grid = &*node.chorus->grid;
  if (!grid || node.followed_source == kNoSlot) return {};
  for (const TempoSource& t : table) {
    if (t.source != node.followed_source) continue;
    Tempo tempo;
    tempo.grid = grid;
    // The effects advance bpm per output sample, so dividing it by the rate gives beats per minute
    // of source position. With bpm 120 and rate 2, a position 3 s past the anchor is 3 * 60 / 60 =
    // 3 beats after anchor_beat. The floor keeps a zero rate from dividing by zero.
    tempo.beat0 = (t.position_seconds - grid->anchor_time) * (grid->bpm / std::max(t.rate, kTempoFloor)) / 60 +
                  grid->anchor_beat;
    return tempo;
  }
  return {};
}

// The output is the delayed signal alone, scaled by lv. Feedback takes y before that scaling, so
// the level does not change how long the echoes last, and the tone filter sits outside the loop,
// so repeats are not filtered again on each pass.
void render_echo(EchoFx& fx, StereoBuffer& out, std::size_t n, float lv) {
  const float f = f32(fx.feedback);
  float* ch[2] = {out.left.data(), out.right.data()};
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      const float x = ch[c][i];
      const float y = fx.lines[c].read_interpolated();
      fx.lines[c].write(x + y * f);
      ch[c][i] = y * lv;
    }
  }
  process_biquad_pair(fx.tone, 0, out.left.data(), fx.tone, 1, out.right.data(), n);
}

// Reads the shimmer ring by content index: content i is ring sample i - FX_SHIMMER_OFFSET.
struct ShimmerReader {
  const ShimmerState* state;
  float operator()(std::int64_t i) const {
    const std::int64_t s = i - static_cast<std::int64_t>(FX_SHIMMER_OFFSET);
    const std::int64_t slot = static_cast<std::int64_t>(state->slot);
    // Content before the start, not yet recorded or already overwritten reads as silence, so a
    // window may reach past either end of the ring.
    if (s < 0 || s >= slot || s < slot - static_cast<std::int64_t>(FX_SHIMMER_RING)) return 0.0f;
    return state->ring[static_cast<std::size_t>(s) % FX_SHIMMER_RING];
  }
};

// Filtered input feeds the combs in parallel; their sum runs through four allpass pairs in series,
// and the shimmer is added to that before the level is applied.
void render_reverb(ReverbFx& fx, StereoBuffer& out, std::size_t n, float lv) {
  const float g = f32(fx.input_gain);
  float* L = out.left.data();
  float* R = out.right.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float xl = fx.tone.process_one(0, L[i] * g);
    const float xr = fx.tone.process_one(1, R[i] * g);
    float al = 0, ar = 0;
    for (Comb& comb : fx.combs) {
      const float f = f32(comb.fb);
      const float yl = comb.delay[0].read_interpolated();
      // Shelf and damping are inside the feedback path, so the sound is filtered again on each
      // trip round the comb, while the output takes the unfiltered yl.
      const float zl = comb.damp.process_one(0, comb.shelf.process_one(0, yl));
      comb.delay[0].write(zl * f + xl);
      const float yr = comb.delay[1].read_interpolated();
      const float zr = comb.damp.process_one(1, comb.shelf.process_one(1, yr));
      comb.delay[1].write(zr * f + xr);
      al += yl * kCombMix;
      ar += yr * kCombMix;
    }
    L[i] = al;
    R[i] = ar;
  }
  for (std::size_t j = 0; j < 4; ++j) process_biquad_pair(fx.allpass_left[j], 0, L, fx.allpass_right[j], 1, R, n);
  // Shimmer, chunk by chunk: record the reverb output, then add the octave-up read of it.
  float* ch[2] = {L, R};
  std::array<float, FX_SHIMMER_CHUNK> shimmer_out;
  for (std::size_t begin = 0; begin < n; begin += FX_SHIMMER_CHUNK) {
    const std::size_t len = std::min(FX_SHIMMER_CHUNK, n - begin);
    bool loud[2] = {false, false};
    for (int c = 0; c < 2; ++c) {
      ShimmerState& st = fx.shimmer[c];
      for (std::size_t k = 0; k < len; ++k) {
        const float x = ch[c][begin + k];
        // Recording happens before the shimmer is added to this chunk, so the ring does not pick
        // up its own octave-up signal and build on it.
        st.ring[(st.slot + k) % FX_SHIMMER_RING] = x;
        if (std::fabs(x) > FX_SHIMMER_SILENCE) loud[c] = true;
      }
      st.slot += len;
    }
    for (int c = 0; c < 2; ++c) {
      ShimmerState& st = fx.shimmer[c];
      // During warm-up the vocoder runs even on silence. After that a quiet chunk skips it, which
      // leaves its read position behind while slot moves on.
      if (!st.enabled || !(st.slot < FX_SHIMMER_WARMUP + 1 || loud[c])) continue;
      // Skipped chunks can leave the vocoder pointing at overwritten samples. slot already
      // includes this chunk, so slot - len is the ring sample where the chunk begins.
      if (st.stale()) st.reanchor(st.slot - len);
      st.vocoder->process(ShimmerReader{&st}, shimmer_out.data(), len);
      for (std::size_t k = 0; k < len; ++k)
        ch[c][begin + k] += shimmer_out[k] * static_cast<float>(FX_SHIMMER_GAIN);
    }
  }
  scale_stereo(out, lv);
}

// With a tempo, the phase is worked out afresh from the beat for each sample, so it follows jumps
// in the source and both channels share it. Without one, bpm stays 0 and each channel's phase runs
// on from the previous block.
void render_chorus(ChorusFx& fx, StereoBuffer& out, std::size_t n, float lv, const Tempo& tempo) {
  double bpm = 0, b0 = 0;
  if (fx.lfo_beats > 0 && tempo.grid) {
    bpm = tempo.grid->bpm;
    b0 = tempo.beat0;
  }
  const double inc = fx.lfo_rate * kTwoPi / fx.sample_rate;
  const double lb = std::max(fx.lfo_beats, kTempoFloor);
  float* ch[2] = {out.left.data(), out.right.data()};
  for (std::size_t i = 0; i < n; ++i) {
    // At 48000 Hz and bpm 120, sample 24000 is 1 beat after b0. With b0 = 3 and lfo_beats = 8 that
    // makes (1 + 3) / 8 = 0.5 cycles, a phase of pi.
    const double cycles = (static_cast<double>(i) * bpm / (fx.sample_rate * 60) + b0) / lb;
    // floor rather than truncation keeps the phase from going negative for beats before zero.
    const double synced = (cycles - std::floor(cycles)) * kTwoPi;
    for (int c = 0; c < 2; ++c) {
      if (bpm > 0) fx.phase[c] = synced;
      else fx.phase[c] += inc;
      const double base = c == 0 ? fx.base_left : fx.base_right;
      const double delay = sonalith::nan_max(std::sin(fx.phase[c]) * fx.lfo_amp + base, kChorusDelayFloor);
      fx.lines[c].set_delay(delay);
      const float x = ch[c][i];
      const float y = fx.lines[c].read_interpolated();
      fx.lines[c].write(x + f32(fx.feedback[c]) * y);
      ch[c][i] = y * lv;
    }
  }
  process_biquad_pair(fx.tone, 0, out.left.data(), fx.tone, 1, out.right.data(), n);
}

// Opens the gate for the first fx.time beats of a cell and keeps it shut for the last cell of each
// period. With sub 0.5, repeat 3 and time 0.25, a period is 4 cells or 2 beats: three quarter-beat
// bursts, then a silent cell. While hold is set the gate stays as it was.
void render_stutter(StutterFx& fx, StereoBuffer& out, std::size_t n, float lv, const Tempo& tempo) {
  double bpm, b0;
  if (tempo.grid && fx.grid) {
    bpm = tempo.grid->bpm;
    b0 = tempo.beat0;
  } else {
    bpm = kFallbackBpm;
    // fx.clock counts the samples rendered so far, so the fallback beat is continuous across
    // blocks: 48000 samples at 48000 Hz are 2 beats.
    b0 = static_cast<double>(fx.clock) * kFallbackBpm / (fx.sample_rate * 60);
  }
  const double cell = std::max(fx.sub, kTempoFloor);
  // The period is repeat + 1 cells. A negative or huge repeat (a parameter change can store one)
  // would make it zero or overflow; a period below one cell is treated as one cell.
  const std::int64_t repeat = fx.repeat;
  const std::int64_t period = repeat >= 0 && repeat < INT64_MAX ? repeat + 1 : (repeat < 0 ? 1 : INT64_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    const double beat = static_cast<double>(i) * bpm / (fx.sample_rate * 60) + b0;
    const double qd = std::floor(beat / cell);
    const std::int64_t idx = sonalith::saturate_cast<std::int64_t>(qd);
    std::int64_t step = idx % period;  // the remainder's sign follows the dividend
    // With a period of 4, cell -1 has remainder -1 and becomes step 3, the last of the period
    // before.
    if (step < 0) step += period;
    if (step < repeat || fx.hold) {
      if (!fx.hold) fx.gate = fx.time > beat - qd * cell;
    } else {
      fx.gate = false;
    }
    const float m = fx.gate ? 1.0f : 0.0f;
    out.left[i] *= m;
    out.right[i] *= m;
  }
  if (fx.filter) {
    process_biquad_pair(fx.tone, 0, out.left.data(), fx.tone, 1, out.right.data(), n);
  }
  scale_stereo(out, lv);
  // The clock also advances while a grid is in use, so the fallback beat still counts all rendered
  // samples if the grid goes away.
  fx.clock += n;
}

}  // namespace

// Runs the first effect set on the node, in the order tested below; a node with none gives
// silence.
void render_effect(EffectNode& node, StereoBuffer& out, std::size_t n, const std::vector<TempoSource>& table) {
  const Tempo tempo = find_tempo(node, table);
  const float lv = f32(node.level);
  // The gate scales what enters the effect, not what leaves it, so echoes and reverb already in
  // the delay lines ring on after it closes.
  if (node.send_gate != 1.0) scale_stereo(out, f32(node.send_gate));
  if (node.echo) render_echo(*node.echo, out, n, lv);
  else if (node.reverb) render_reverb(*node.reverb, out, n, lv);
  else if (node.chorus) render_chorus(*node.chorus, out, n, lv, tempo);
  else if (node.stutter) render_stutter(*node.stutter, out, n, lv, tempo);
  else zero_stereo(out);
}

}  // namespace morva::audio
