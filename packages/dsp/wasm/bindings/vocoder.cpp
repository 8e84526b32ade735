// C exports of the vocoder streams for the audio worklets' WebAssembly module (fixed memory).
//
// A voice is a stream with its own staging windows and output blocks inside the module, so no
// track is ever copied into the module: for each block the caller asks what content the block
// reads, copies just that into the staging window, then renders.
//
// Protocol (web/src/audio-browser/vocoder-module.ts speaks it), for a block of n <= kMaxBlock:
//   keylock_plan(v, n) / voice_plan(v, n) -> the span's length L; span_first(v) -> its first
//   content index (a double, exact for every index a track can have). Longer spans than kStage
//   are the caller's to split into smaller blocks.
//   voice: the caller writes content indices first ... first + min(L, kStage) - 1 into
//   voice_stage(v), then voice_render(v, n) leaves n samples in voice_out(v).
//   keylock: the staged windows outlive the block, so the caller stages only what they do not
//   hold yet: keylock_keep(v) -> how many samples to copy, from content index keylock_fill_first(v)
//   to offset keylock_fill_at(v) of keylock_stage(v, 0) and (v, 1); keylock_unstage(v) whenever
//   the content the caller reads changes (another track, a chunk arrived, a new loop). Then
//   keylock_render(v, n) leaves n samples in keylock_out(v, c).
// Each worklet node has an instance of its own, whose fixed memory holds its voices.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sonalith/vocoder.h"

namespace {

using sonalith::ChannelReader;
using sonalith::PhaseVocoderStream;
using sonalith::ReadSpan;
using sonalith::StereoPeakLockStream;

constexpr std::uint32_t kMaxBlock = 1024;
// Room for a block's span at every stretch the decks use (pitch 0.25-4, rate 0.5-2: at most two
// frames of 2048 samples, up to 4096 content samples apart, plus an onset's quarter window).
constexpr std::uint32_t kStage = 16384;

template <std::size_t Channels>
struct Buffers {
  ReadSpan span;
  float stage[Channels][kStage];
  float out[Channels][kMaxBlock];

  std::uint32_t plan(ReadSpan s) {
    span = s;
    return s.end > s.first ? static_cast<std::uint32_t>(std::min<std::int64_t>(s.end - s.first, 0xffffffff)) : 0;
  }
  // The staged span (a too long span was cut to the stage by the caller).
  ReadSpan staged_span() const {
    return {span.first, span.first + std::clamp<std::int64_t>(span.end - span.first, 0, kStage)};
  }
  // The block's staged span, and nothing around it: a stream reads only what it planned to.
  ChannelReader reader(std::size_t c) const {
    const ReadSpan s = staged_span();
    if (s.end <= s.first || s.first < window.first || s.end > window.end) return ChannelReader({stage[c], std::size_t{0}}, s.first);
    return ChannelReader({stage[c] + (s.first - window.first), static_cast<std::size_t>(s.end - s.first)}, s.first);
  }
  // The staged content: the spans of earlier blocks, as long as the caller's content stays the
  // same (kept marks it so), hold most of the next one.
  ReadSpan window;
  ReadSpan fill;  // what the caller copies next: content [fill.first, fill.end) at stage offset fill_at
  std::int64_t fill_at = 0;

  // Makes the window cover the planned span, keeping what it holds of it, and leaves in `fill`
  // what is still to be copied; returns its length.
  std::uint32_t keep() {
    const ReadSpan s = staged_span();
    if (s.end <= s.first) return 0;
    if (window.first <= s.first && s.end <= window.end) {
      fill = {};
      return 0;
    }
    if (window.first <= s.first && s.first < window.end) {
      // The window grows in place while the stage has room; only then is what it still needs of
      // the old content moved to the stage's start (once in many blocks, not every block).
      if (s.end - window.first > static_cast<std::int64_t>(kStage)) {
        const std::int64_t shift = s.first - window.first;
        const std::int64_t held = window.end - s.first;
        for (std::size_t c = 0; c < Channels; ++c) std::memmove(stage[c], stage[c] + shift, static_cast<std::size_t>(held) * sizeof(float));
        window.first = s.first;
      }
      fill = {window.end, s.end};
      fill_at = window.end - window.first;
      window.end = s.end;
    } else {
      window = s;
      fill = s;
      fill_at = 0;
    }
    return static_cast<std::uint32_t>(fill.end - fill.first);
  }
  // The caller's content changed: nothing staged holds.
  void unstage() { window = {}; }
};

struct KeylockVoice : Buffers<2> {
  std::unique_ptr<StereoPeakLockStream> stream;
};

struct Voice : Buffers<1> {
  std::unique_ptr<PhaseVocoderStream> stream;
};

}  // namespace

extern "C" {

// The stereo key-lock stream at `ratio` (output over content duration) and `pitch`, seeked to
// `position`.
KeylockVoice* keylock_create(double sample_rate, float ratio, float pitch, float position) {
  auto* v = new KeylockVoice;
  v->stream = StereoPeakLockStream::create(sample_rate, 1.0, pitch, position).stream;
  v->stream->set_ratio(ratio);  // before the first frame: no re-anchoring
  return v;
}
void keylock_seek(KeylockVoice* v, float position) { v->stream->seek(position); }
void keylock_soft_seek(KeylockVoice* v, float position) { v->stream->soft_seek(position); }
void keylock_set_ratio(KeylockVoice* v, float ratio) { v->stream->set_ratio(ratio); }
void keylock_set_pitch(KeylockVoice* v, float pitch) { v->stream->set_pitch(pitch); }
double keylock_content_pos(const KeylockVoice* v) { return v->stream->content_pos(); }
float keylock_ratio(const KeylockVoice* v) { return v->stream->left().ratio(); }
float keylock_pitch(const KeylockVoice* v) { return v->stream->left().pitch(); }
std::uint32_t keylock_plan(KeylockVoice* v, std::uint32_t n) { return v->plan(v->stream->read_span(n)); }
double keylock_span_first(const KeylockVoice* v) { return static_cast<double>(v->span.first); }
float* keylock_stage(KeylockVoice* v, std::uint32_t c) { return v->stage[c & 1]; }
float* keylock_out(KeylockVoice* v, std::uint32_t c) { return v->out[c & 1]; }
std::uint32_t keylock_keep(KeylockVoice* v) { return v->keep(); }
double keylock_fill_first(const KeylockVoice* v) { return static_cast<double>(v->fill.first); }
std::uint32_t keylock_fill_at(const KeylockVoice* v) { return static_cast<std::uint32_t>(v->fill_at); }
void keylock_unstage(KeylockVoice* v) { v->unstage(); }
void keylock_render(KeylockVoice* v, std::uint32_t n) {
  v->stream->process(v->reader(0), v->reader(1), v->out[0], v->out[1], std::min(n, kMaxBlock));
}

// The one-channel stream at `ratio` with transform length `window`.
Voice* voice_create(float ratio, std::uint32_t window) {
  auto* v = new Voice;
  v->stream = std::make_unique<PhaseVocoderStream>(ratio, window);
  return v;
}
void voice_seek(Voice* v, float position) { v->stream->seek(position); }
void voice_set_pitch(Voice* v, float pitch) { v->stream->set_pitch(pitch); }
double voice_content_pos(const Voice* v) { return v->stream->content_pos(); }
std::uint32_t voice_plan(Voice* v, std::uint32_t n) { return v->plan(v->stream->read_span(n)); }
double voice_span_first(const Voice* v) { return static_cast<double>(v->span.first); }
float* voice_stage(Voice* v) { return v->stage[0]; }
float* voice_out(Voice* v) { return v->out[0]; }
void voice_render(Voice* v, std::uint32_t n) {
  v->window = v->staged_span();
  v->stream->process(v->reader(0), v->out[0], std::min(n, kMaxBlock));
}

std::uint32_t vocoder_max_block() { return kMaxBlock; }
std::uint32_t vocoder_stage_size() { return kStage; }
}
