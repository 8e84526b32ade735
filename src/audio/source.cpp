// Source rendering: buffer playback with interpolation, loops, fades around jumps, key lock,
// seeks that wait for a beat, and the reading of capture rings.
#include <algorithm>
#include <cmath>

#include <sonalith/numeric.h>

#include "audio/render_pass.h"

namespace morva::audio {

namespace {

using sonalith::f32;

double frames_of(const SourceNode& s) { return s.pcm ? static_cast<double>(s.pcm->frames()) : 0.0; }

bool fading_out_to_jump(const SourceNode& s) { return s.fade == FadeState::Out && s.pending_jump.has_value(); }

void disarm(SourceNode& s) { s.deferred = DeferredState::None; }

void end_of_buffer(SourceNode& s, RenderGraph& g) {
  s.position = frames_of(s);
  s.playing = false;
  disarm(s);
  if (!s.ended_reported) {
    s.ended_reported = true;
    if (g.ended.size() < g.ended.capacity()) g.ended.push_back(&s.id);
  }
  s.position = 0;
}

// The vocoder's read ahead is bounded (its overlap-add ring): a call must not ask for more than
// about 6100 y-positions, so long passes are cut into pieces of at most this many y-positions.
constexpr double kVocoderPieceY = 4096;

void vocoder_process(SourceNode& s, const std::optional<std::pair<double, double>>& loop, StereoBuffer& out,
                     std::size_t offset, std::size_t count) {
  const DecodedPcm& pcm = *s.pcm;
  std::array<std::span<const float>, 2> ch;
  std::size_t nch = std::min<std::size_t>(pcm.channels.size(), 2);
  for (std::size_t k = 0; k < nch; ++k) ch[k] = std::span<const float>(pcm.channels[k]);
  std::optional<sonalith::Loop> l;
  if (loop) l = sonalith::Loop{loop->first, loop->second};
  const double pitch = std::max<double>(s.vocoder->left().pitch(), 1e-3);
  const std::size_t piece = std::max<std::size_t>(1, sonalith::saturate_cast<std::size_t>(kVocoderPieceY / pitch));
  while (count > 0) {
    const std::size_t k = std::min(count, piece);
    s.vocoder->process(std::span<const std::span<const float>>(ch.data(), nch), l, out.left.data(), out.right.data(),
                       offset, k);
    offset += k;
    count -= k;
  }
}

double wrap_into_loop(double v, double start, double end, double frames) {
  if (v >= start) return start + std::fmod(v - start, end - start);
  return std::min(v, frames);
}

std::size_t frames_until(double distance, double r) {
  return sonalith::saturate_cast<std::size_t>(std::ceil(distance / r));
}

}  // namespace

bool key_lock_active(const SourceNode& s) {
  return s.pitch > 0.0001 && s.rate > 0.0001 && std::fabs(s.pitch - s.rate) > 0.0001;
}

namespace {

// Whether the vocoder makes what is heard. While key lock switches on or off, plain playback is
// heard and keeps the position, so a jump then fades and lands the plain way; before a source's
// first block it is what the rate and pitch ask for.
bool vocoder_heard(const SourceNode& s) {
  if (s.key_lock_switch == KeyLockSwitch::Unknown) return key_lock_active(s);
  return s.vocoder && s.key_locked && s.key_lock_switch == KeyLockSwitch::None;
}

}  // namespace

std::optional<std::pair<double, double>> resolve_loop_region(const SourceNode& s) {
  if (!s.pcm || !s.loop) return std::nullopt;
  const double rate = s.pcm->sample_rate;
  const double start = std::max(s.loop->start * rate, 0.0);
  const double end = std::min(s.loop->end * rate, frames_of(s));
  if (end > start) return std::make_pair(start, end);
  return std::nullopt;
}

void reset_source_for_pcm(SourceNode& s, const std::shared_ptr<const DecodedPcm>& pcm) {
  s.position = std::min(s.position, static_cast<double>(pcm->frames()));
  s.pcm = pcm;
  s.resync = true;
  s.fade = FadeState::None;
  s.fade_remaining = 0;
  s.fade_length = 0;
  s.fade_from = 0;
  s.old_position = 0;
  s.pending_jump.reset();
}

void land_without_fade(SourceNode& s) {
  if (s.pending_jump) s.position = *s.pending_jump;
  s.pending_jump.reset();
  s.fade = FadeState::None;
  s.fade_remaining = s.fade_length = 0;
  s.fade_from = s.old_position = 0;
  s.resync = true;
}

std::pair<double, double> source_position(const SourceNode& s) {
  if (s.pcm) {
    const double p = s.position / s.pcm->sample_rate;
    const double d = frames_of(s) / std::max(s.pcm->sample_rate, 1.0);
    return {std::min(p, d), p};
  }
  const double p = s.position / s.sample_rate;
  return {p, p};
}

int seek_source(SourceNode& s, double target) {
  s.ended_reported = false;
  if (!s.playing) {
    s.pending_jump.reset();
    s.fade_from = s.old_position = 0;
    s.fade_remaining = s.fade_length = 0;
    s.fade = FadeState::None;
    s.position = target;
    s.resync = true;
    return 0;
  }
  const bool vocoder = vocoder_heard(s) && s.vocoder;
  const double c = vocoder ? s.vocoder->content_pos() : s.position;
  const double d = std::fabs(c - target);
  const bool fading_jump = fading_out_to_jump(s);
  enum { Move, Retarget, Fade } action;
  if (vocoder) {
    if (s.fade == FadeState::In || d < 1 || (d <= 2048 && fading_jump)) action = Move;
    else if (fading_jump) action = Retarget;
    else if (d <= 2048) action = Move;
    else action = Fade;
  } else {
    if (s.fade == FadeState::In || d < 1) action = Move;
    else if (fading_jump) action = Retarget;
    else action = Fade;
  }
  switch (action) {
    case Move:
      s.position = target;
      s.resync = true;
      return 0;
    case Retarget:
      s.pending_jump = target;
      s.position = target;
      return 2;
    case Fade:
      s.pending_jump = target;
      s.fade_from = c;
      s.old_position = s.position;
      s.fade = FadeState::Out;
      s.fade_remaining = s.fade_length = 128;
      s.position = target;
      return 1;
  }
  return 0;
}

int land_deferred_seek(SourceNode& s, double x, double d) {
  if (s.deferred == DeferredState::None) return 0;
  const bool with_loop_end = s.deferred == DeferredState::ArmedWithLoopEnd;
  disarm(s);
  double target;
  const double cell = s.deferred_cell, offset = s.deferred_offset;
  if (!(cell > 0)) {
    target = offset;
  } else {
    double t = std::fmod(x - offset, cell);
    if (t > 0.5 * cell) t -= cell;
    else if (t < -0.5 * cell) t += cell;
    target = offset + t;
  }
  if (with_loop_end && s.deferred_loop_end + 0.001 < target) target = offset;
  target = sonalith::nan_min(std::max(d, 0.0), sonalith::nan_max(target, 0.0));
  return seek_source(s, target);
}

void resync_source_vocoder(SourceNode& s) {
  if (!s.resync || !s.vocoder) return;
  const float p = f32(s.position);
  if (std::fabs(s.vocoder->content_pos() - static_cast<double>(p)) <= 2048) {
    s.vocoder->soft_seek(std::max(p, 0.0f));
  } else if (!s.pending_jump) {
    s.vocoder->seek(p);
  }
  s.resync = false;
}

namespace {

// Returns the frame of the pass at which a fade started by a landing began (0 otherwise).
std::size_t plain_playback(SourceNode& s, StereoBuffer& out, std::size_t n, double engine_rate, RenderGraph& g) {
  s.resync = true;
  const DecodedPcm& pcm = *s.pcm;
  const double step = sonalith::nan_max(s.rate * pcm.sample_rate / engine_rate, 0.0);
  const double len = frames_of(s);
  const double last = std::max(len - 1, 0.0);
  const float* l = pcm.channels[0].data();
  const float* r = pcm.channels.size() >= 2 ? pcm.channels[1].data() : l;
  const auto loop = resolve_loop_region(s);
  std::size_t fade_start = 0;
  double p = fading_out_to_jump(s) ? s.old_position : s.position;
  auto land = [&](std::size_t i) {
    s.position = p;
    const int outcome = land_deferred_seek(s, std::min(s.deferred_landing, p), len);
    if (outcome == 0) p = s.position;
    else if (outcome == 1) fade_start = i;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!loop) {
      if (!(p < len) && !fading_out_to_jump(s)) {
        end_of_buffer(s, g);
        return fade_start;
      }
    } else if (p >= loop->second) {
      p = loop->first + std::fmod(p - loop->first, loop->second - loop->first);
      if (s.deferred != DeferredState::None) land(i);
    }
    if (s.deferred != DeferredState::None && p >= s.deferred_landing) land(i);
    const double kf = std::floor(p);
    const std::size_t ia = static_cast<std::size_t>(sonalith::clamp_finite(kf, 0.0, last));
    const std::size_t ib = static_cast<std::size_t>(sonalith::clamp_finite(kf + 1, 0.0, last));
    const float t = f32(p - kf);
    out.left[i] = l[ia] + (l[ib] - l[ia]) * t;
    out.right[i] = r[ia] + (r[ib] - r[ia]) * t;
    p += step;
  }
  if (fading_out_to_jump(s)) s.old_position = p;
  else s.position = p;
  return fade_start;
}

// Takes the vocoder made at build time (or, when a caller installed PCM without one, makes it).
// It starts on the material being heard: during a fade-out to a jump that is the old material,
// so that the fade's end moves it by what it played, as it would plain playback.
void ensure_vocoder(SourceNode& s) {
  if (s.vocoder) return;
  const double r = sonalith::nan_max(s.rate, 0.001);
  const float ratio = f32(1.0 / std::max(r, 0.001));
  const float pitch = f32(s.pitch);
  const double heard = fading_out_to_jump(s) ? s.old_position : s.position;
  if (s.spare_vocoder) {
    s.vocoder = std::move(s.spare_vocoder);
    s.vocoder->set_ratio(ratio);
    s.vocoder->set_pitch(pitch > 0 ? pitch : 1.0f);
    s.vocoder->seek(f32(heard));
    s.vocoder_ratio = ratio;
    s.vocoder_pitch = pitch;
  } else {
    auto made = sonalith::StereoPeakLockStream::create(s.pcm->sample_rate, s.rate, s.pitch, heard);
    s.vocoder = std::move(made.stream);
    s.vocoder_ratio = made.ratio;
    s.vocoder_pitch = made.pitch;
  }
  s.resync = false;
}

// Takes the vocoder and brings its stretch and transposition to the source's.
void follow_rate_and_pitch(SourceNode& s) {
  ensure_vocoder(s);
  const double r = std::max(sonalith::nan_max(s.rate, 0.0), 0.001);
  const float ratio = f32(1.0 / r);
  if (std::fabs(ratio - s.vocoder_ratio) > 1e-6f) {
    s.vocoder->set_ratio(ratio);
    s.vocoder_ratio = ratio;
  }
  const float pitch = f32(s.pitch);
  if (std::fabs(pitch - s.vocoder_pitch) > 1e-6f) {
    s.vocoder->set_pitch(pitch);
    s.vocoder_pitch = pitch;
  }
}

std::size_t key_locked_playback(SourceNode& s, StereoBuffer& out, std::size_t n, RenderGraph& g) {
  const double r = std::max(sonalith::nan_max(s.rate, 0.0), 0.001);
  follow_rate_and_pitch(s);
  resync_source_vocoder(s);
  const double frames = frames_of(s);
  const auto loop = resolve_loop_region(s);
  std::size_t fade_start = 0;

  if (s.deferred == DeferredState::None) {
    vocoder_process(s, loop, out, 0, n);
  } else {
    const double c = s.vocoder->content_pos();
    const double a = s.deferred_landing;
    std::size_t m = 0;
    double landing = a;
    bool no_landing = false;
    if (loop) {
      const double st = loop->first, e = loop->second, L = e - st;
      if (a >= e) {
        const double q = std::floor((c - e) / L);
        const double x = q < 0 ? e : (q + 1) * L + e;
        landing = st;
        m = c >= x ? 0 : frames_until(x - c, r);
      } else {
        const double c2 = c >= st ? st + std::fmod(c - st, L) : c;
        if (c2 >= a) {
          m = 0;
        } else {
          double x = a;
          if (c >= a && a >= st) x = a + (std::floor((c - a) / L) + 1) * L;
          m = c >= x ? 0 : frames_until(x - c, r);
        }
      }
    } else {
      m = c >= a ? 0 : frames_until(a - c, r);
      if (c + r * static_cast<double>(m) >= frames) no_landing = true;
    }
    if (no_landing || m >= n) {
      vocoder_process(s, loop, out, 0, n);
    } else if (m == 0) {
      land_deferred_seek(s, landing, frames);
      resync_source_vocoder(s);
      vocoder_process(s, loop, out, 0, n);
    } else {
      vocoder_process(s, loop, out, 0, m);
      const double v = s.vocoder->content_pos();
      s.position = loop ? wrap_into_loop(v, loop->first, loop->second, frames) : std::min(v, frames);
      const int outcome = land_deferred_seek(s, landing, frames);
      resync_source_vocoder(s);
      vocoder_process(s, loop, out, m, n - m);
      if (outcome == 1) fade_start = m;
    }
  }

  const double v = s.vocoder->content_pos();
  const double heard = loop ? wrap_into_loop(v, loop->first, loop->second, frames) : std::min(v, frames);
  if (fading_out_to_jump(s)) {
    // The old material the fade-out plays goes on from here should plain playback take over
    // (key lock switched off, a rebuilt graph) before the fade has ended.
    s.old_position = heard;
  } else {
    s.position = heard;
    if (!loop && v >= frames) end_of_buffer(s, g);
  }
  return fade_start;
}

void fade_step(SourceNode& s, StereoBuffer& out, std::size_t n, std::size_t f) {
  if (s.fade == FadeState::None || s.fade_remaining == 0) return;
  const float length = static_cast<float>(s.fade_length);
  for (std::size_t k = 0; f + k < n; ++k) {
    const double left = static_cast<double>(s.fade_remaining) - static_cast<double>(k);
    const float g = static_cast<float>(std::max(left, 0.0)) / length;
    const float mult = s.fade == FadeState::Out ? g : 1.0f - g;
    out.left[f + k] *= mult;
    out.right[f + k] *= mult;
  }
  const std::size_t span = n - f;
  s.fade_remaining = span >= s.fade_remaining ? 0 : s.fade_remaining - static_cast<std::uint32_t>(span);
  if (s.fade_remaining != 0) return;
  if (s.fade == FadeState::Out) {
    const double target = s.pending_jump ? *s.pending_jump : s.position;
    s.pending_jump.reset();
    if (vocoder_heard(s) && s.vocoder) {
      // The playhead lands with the vocoder: the pass that ended the fade kept the jump's target.
      s.position = target + std::max(s.vocoder->content_pos() - s.fade_from, 0.0);
      s.vocoder->seek(f32(s.position));
    } else {
      s.position = target + std::max(s.old_position - s.fade_from, 0.0);
    }
    s.fade = FadeState::In;
    s.fade_remaining = s.fade_length = 256;
  } else {
    s.fade = FadeState::None;
  }
}

// Switching key lock on or off while playing crossfades plain playback and the vocoder over a few
// milliseconds. Switching on first runs the vocoder unheard beside plain playback, from the same
// content on (both consume content at the rate), until it has built half a window of output, so
// its cold start (silent first y-positions, a frame without overlap) is never heard.
constexpr std::uint32_t kKeyLockCrossfade = 256;
constexpr double kWarmYPositions = 1024;
// Plain playback moved away from the warming vocoder (a seek, a landing): start warming again.
constexpr double kWarmDrift = 64;

void begin_key_lock_switch(SourceNode& s, bool on) {
  s.key_locked = on;
  if (on) {
    follow_rate_and_pitch(s);
    s.vocoder->seek(f32(s.position));
    s.key_lock_switch = KeyLockSwitch::Warming;
  } else if (s.key_lock_switch == KeyLockSwitch::Warming || !s.vocoder) {
    s.key_lock_switch = KeyLockSwitch::None;  // never heard: nothing to fade
  } else {
    s.key_lock_switch = KeyLockSwitch::FadingOut;
    s.switch_remaining = kKeyLockCrossfade;
  }
}

// Mixes `count` samples of the vocoder (in `voc`) into the plain output: the vocoder's share
// rises while fading in and falls while fading out.
void crossfade_paths(SourceNode& s, StereoBuffer& out, const StereoBuffer& voc, std::size_t count) {
  const bool in = s.key_lock_switch == KeyLockSwitch::FadingIn;
  const float length = static_cast<float>(kKeyLockCrossfade);
  for (std::size_t k = 0; k < count; ++k) {
    const float left = static_cast<float>(s.switch_remaining) - static_cast<float>(k);
    const float g = std::max(left, 0.0f) / length;  // share of the path being left
    const float v = in ? 1.0f - g : g;
    out.left[k] = out.left[k] * (1.0f - v) + voc.left[k] * v;
    out.right[k] = out.right[k] * (1.0f - v) + voc.right[k] * v;
  }
  s.switch_remaining -= static_cast<std::uint32_t>(std::min<std::size_t>(count, s.switch_remaining));
}

// A pass while a switch is in progress: plain playback is heard and keeps the position; the
// vocoder runs into the graph's scratch buffer beside it.
std::size_t switching_playback(SourceNode& s, StereoBuffer& out, std::size_t n, double engine_rate, RenderGraph& g) {
  const std::size_t f = plain_playback(s, out, n, engine_rate, g);
  if (!s.playing || !s.vocoder) {
    s.key_lock_switch = KeyLockSwitch::None;
    return f;
  }
  StereoBuffer& voc = g.scratch;
  if (voc.size() < n) resize_stereo(voc, n);
  const auto loop = resolve_loop_region(s);
  if (s.key_lock_switch == KeyLockSwitch::FadingOut) {
    const std::size_t count = std::min<std::size_t>(n, s.switch_remaining);
    vocoder_process(s, loop, voc, 0, count);
    crossfade_paths(s, out, voc, count);
    if (s.switch_remaining == 0) s.key_lock_switch = KeyLockSwitch::None;
    return f;
  }
  follow_rate_and_pitch(s);
  vocoder_process(s, loop, voc, 0, n);
  const double frames = frames_of(s);
  const double v = s.vocoder->content_pos();
  const double at = loop ? wrap_into_loop(v, loop->first, loop->second, frames) : std::min(v, frames);
  if (std::fabs(at - s.position) > kWarmDrift) {
    s.vocoder->seek(f32(s.position));
    s.key_lock_switch = KeyLockSwitch::Warming;
    return f;
  }
  if (s.key_lock_switch == KeyLockSwitch::Warming) {
    if (s.vocoder->left().read_pos() >= kWarmYPositions) {
      s.key_lock_switch = KeyLockSwitch::FadingIn;
      s.switch_remaining = kKeyLockCrossfade;
    }
    return f;
  }
  crossfade_paths(s, out, voc, n);
  if (s.switch_remaining == 0) {
    // The vocoder carries on from here, at the content it has reached.
    s.key_lock_switch = KeyLockSwitch::None;
    s.position = at;
    s.resync = false;
  }
  return f;
}

}  // namespace

void render_source(SourceNode& s, StereoBuffer& out, std::size_t n, double engine_rate, RenderGraph& g) {
  if (s.live_ring) {
    read_input_ring(*s.live_ring, out.left.data(), n, out.right.data(), n);
    return;
  }
  if (!s.playing || !s.pcm || s.pcm->channels.empty() || s.pcm->channels[0].empty()) {
    s.key_lock_switch = KeyLockSwitch::Unknown;  // starting to play again is no switch
    return;
  }
  const bool locked = key_lock_active(s);
  if (s.key_lock_switch == KeyLockSwitch::Unknown) {
    s.key_locked = locked;
    s.key_lock_switch = KeyLockSwitch::None;
  } else if (locked != s.key_locked) {
    begin_key_lock_switch(s, locked);
  }
  std::size_t f;
  if (s.key_lock_switch != KeyLockSwitch::None) f = switching_playback(s, out, n, engine_rate, g);
  else if (locked) f = key_locked_playback(s, out, n, g);
  else f = plain_playback(s, out, n, engine_rate, g);
  fade_step(s, out, n, f);
}

void read_ring_interpolated(StereoRing& ring, float* left, float* right, std::size_t n, bool count_underruns) {
  const double advance = ring.writer_rate / std::max(ring.reader_rate, 0.001);
  for (std::size_t i = 0; i < n; ++i) {
    const double kf = std::floor(ring.read_position);
    const std::uint64_t k = sonalith::saturate_cast<std::uint64_t>(kf);
    while (ring.frames_taken < k + 2) {
      ring.previous_frame = ring.next_frame;
      if (ring.pop(ring.next_frame.data(), 2) < 2) {
        ring.drain();
        ring.next_frame = {0.0f, 0.0f};
        if (count_underruns) ++ring.underruns;
      }
      ++ring.frames_taken;
    }
    const float t = f32(ring.read_position - kf);
    left[i] = ring.next_frame[0] * t + ring.previous_frame[0] * (1.0f - t);
    right[i] = ring.next_frame[1] * t + ring.previous_frame[1] * (1.0f - t);
    ring.read_position += advance;
  }
}

void read_input_ring(StereoRing& ring, float* left, std::size_t nl, float* right, std::size_t nr) {
  if (!ring.pre_roll_done) {
    if (ring.available() >= StereoRing::kBound / 2) {
      ring.pre_roll_done = true;
    } else {
      std::fill(left, left + nl, 0.0f);
      std::fill(right, right + nr, 0.0f);
      return;
    }
  }
  const std::size_t n = std::min(nl, nr);
  if (!ring.resample) {
    for (std::size_t i = 0; i < n; ++i) {
      float frame[2] = {0.0f, 0.0f};
      if (ring.pop(frame, 2) < 2) ring.underruns.fetch_add(1, std::memory_order_relaxed);
      left[i] = frame[0];
      right[i] = frame[1];
    }
    return;
  }
  read_ring_interpolated(ring, left, right, n, true);
}

}  // namespace morva::audio
