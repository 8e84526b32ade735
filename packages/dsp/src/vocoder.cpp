// The one-channel phase vocoder stream: analysis, base phase synthesis, overlap-add and the
// windowed-sinc resample stage.
//
// Precision is part of the behaviour (the native and WebAssembly builds must agree): phases,
// magnitudes and samples are single precision; the cycle count and the stride rescaling are
// double; 2*pi is the single-precision 6.2831855 throughout, also where the arithmetic is double.
// Every angle, cosine and sine (the window and resampler tables, the per-bin phases) comes from
// portable_math.h: one last-bit difference between two libraries' cosf or atan2f shifts the
// frames of both builds apart.
#include "sonalith/vocoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "sonalith/numeric.h"
#include "sonalith/portable_math.h"

#include "lanes.h"

namespace sonalith {

namespace {

constexpr float kTwoPiF = 6.2831855f;
constexpr float kPiF = 3.1415927f;
// The single-precision 2*pi, widened, for the double-precision steps.
constexpr double kTwoPiFD = static_cast<double>(kTwoPiF);
constexpr double kInvTwoPiFD = 1.0 / kTwoPiFD;
constexpr double kPiD = 3.141592653589793;

// x - 2*pi * round(x / 2*pi), in single precision.
// (The quotient is taken as a product with 1/(2*pi): it rounds to another cycle only within an
// ulp of an odd multiple of pi, where either wrap is pi.)
constexpr float kInvTwoPiF = 1.0f / kTwoPiF;
inline float wrap_pi(float x) { return x - kTwoPiF * round_half_away(x * kInvTwoPiF); }

// The resampler's dot product of one row with 25 consecutive y samples: four running sums over
// the taps k = j (mod 4) for k < 24 (lane j of one 4-wide vector), added pairwise, then the last tap.
// A fixed order, so every build rounds alike, and one that vectorises.
// Written with the compilers' 4-wide vector type: the plain loop stays scalar in some builds (the
// WebAssembly one), and each lane rounds exactly as the scalar lane would.
using FloatLanes = Lanes<float>;
static_assert(PhaseVocoderStream::TAPS == 25);

// The four running sums.
inline FloatLanes tap_sums(const float* __restrict row, const float* __restrict y) {
  FloatLanes lane = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t k = 0; k < 24; k += 4) {
    FloatLanes r, x;
    std::memcpy(&r, row + k, sizeof r);
    std::memcpy(&x, y + k, sizeof x);
    lane += r * x;
  }
  return lane;
}

inline float dot_taps(const float* __restrict row, const float* __restrict y) {
  const FloatLanes lane = tap_sums(row, y);
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + row[24] * y[24];
}

// The same for four samples at once: their running sums turned so that lane i of each vector is
// sample i's, then added pairwise and to the last taps lane by lane (the operations of dot_taps,
// in its order, without taking each sample's vector apart).
inline FloatLanes dot_taps4(const float* const* rows, const float* const* ys) {
  FloatLanes lane[4];
  transpose4(tap_sums(rows[0], ys[0]), tap_sums(rows[1], ys[1]), tap_sums(rows[2], ys[2]), tap_sums(rows[3], ys[3]), lane);
  const FloatLanes last = {rows[0][24], rows[1][24], rows[2][24], rows[3][24]};
  const FloatLanes last_y = {ys[0][24], ys[1][24], ys[2][24], ys[3][24]};
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + last * last_y;
}

// Supported transform length for a requested window: a power of two in the FFT's range.
std::size_t window_length(std::size_t requested) {
  std::size_t w = Fft<float>::kMinSize;
  while (w < requested && w < Fft<float>::kMaxSize) w <<= 1;
  return w;
}

// s = pitch * ratio, the product widened, floored at 1e-6 in double precision.
inline double stretch_wide(float pitch, float ratio) {
  return std::max(static_cast<double>(pitch * ratio), 1e-6);
}

}  // namespace

ChannelReader::ChannelReader(std::span<const float> samples, const std::optional<Loop>& loop)
    : samples_(samples.data()), length_(static_cast<std::int64_t>(samples.size())) {
  if (loop) {
    loop_start_ = saturate_cast<std::int64_t>(loop->start);
    const std::int64_t span = saturate_cast<std::int64_t>(loop->end - loop->start);
    span_ = span > 0 ? span : 0;
  }
}

ChannelReader::ChannelReader(std::span<const float> window, std::int64_t origin)
    : samples_(window.data()), length_(static_cast<std::int64_t>(window.size())), origin_(origin) {}

const float* ChannelReader::contiguous(std::int64_t first, std::size_t count) const {
  const auto n = static_cast<std::int64_t>(count);
  if (first > std::numeric_limits<std::int64_t>::max() - n) return nullptr;
  if (span_ > 0 && first + n > loop_start_) {
    // Inside one pass of the loop, the indices map to the loop's samples in order.
    if (first < loop_start_) return nullptr;
    const std::uint64_t offset = static_cast<std::uint64_t>(first) - static_cast<std::uint64_t>(loop_start_);
    first = loop_start_ + static_cast<std::int64_t>(offset % static_cast<std::uint64_t>(span_));
    if (first + n > loop_start_ + span_) return nullptr;
  }
  first -= origin_;
  if (first < 0 || first > length_ - n) return nullptr;
  return samples_ + first;
}

PhaseVocoderStream::PhaseVocoderStream(float ratio, std::size_t window)
    : w_(window_length(window)),
      hop_(w_ / 4),
      half_(w_ / 2 + 1),
      ring_(4 * w_),
      ratio_(nan_max(ratio, 0.01f)),
      accum_(half_, 0.0f),
      phase_prev_(half_, 0.0f),
      out_buf_(ring_, 0.0f),
      out_gain_(ring_, 0.0f),
      window_(w_),
      resampler_(kTableRows * TAPS),
      work_(half_),
      re_(half_),
      im_(half_),
      forward_fft_(Fft<float>::plan(w_)),
      inverse_fft_(forward_fft_) {
  // Periodic Hann window; the angle is i * 2pi * (1/w), all single precision.
  const float inv_w = 1.0f / static_cast<float>(w_);
  for (std::size_t i = 0; i < w_; ++i) {
    const float angle = static_cast<float>(i) * kTwoPiF * inv_w;
    window_[i] = 0.5f * (1.0f - cos_f32(angle));
  }
  // Windowed-sinc rows for fractions q/256, each normalised to unity gain at DC.
  for (std::size_t q = 0; q < kTableRows; ++q) {
    const float f = static_cast<float>(q) / 256.0f;
    float* row = &resampler_[q * TAPS];
    float sum = 0.0f;
    for (std::size_t k = 0; k < TAPS; ++k) {
      const float x = static_cast<float>(static_cast<int>(k) - static_cast<int>(HALF_TAP)) - f;
      const float taper = (1.0f + cos_f32(kPiF * x / 12.5f)) / 2.0f;
      const float px = kPiF * x;
      row[k] = std::fabs(x) < 1e-6f ? taper : taper * sin_f32(px) / px;
      sum += row[k];
    }
    const float scale = std::fabs(sum) > 1e-9f ? 1.0f / sum : 0.0f;
    for (std::size_t k = 0; k < TAPS; ++k) row[k] *= scale;
  }
}

void PhaseVocoderStream::seek(float position) {
  base_ = static_cast<double>(nan_max(position, 0.0f));
  consumed_ = 0.0;
  have_prev_ = false;
  frame_ = 0;
  read_pos_ = 0.0;
  std::fill(accum_.begin(), accum_.end(), 0.0f);
  std::fill(out_buf_.begin(), out_buf_.end(), 0.0f);
  std::fill(out_gain_.begin(), out_gain_.end(), 0.0f);
}

void PhaseVocoderStream::soft_seek(float position) {
  base_ = static_cast<double>(nan_max(position, 0.0f)) - read_pos_ / stretch_wide(pitch_, ratio_);
}

void PhaseVocoderStream::set_pitch(float pitch) {
  const float p = pitch > 0.0f ? pitch : 1.0f;
  if (frame_ != 0) {
    const double s_old = stretch_wide(pitch_, ratio_);
    const double s_new = stretch_wide(p, ratio_);
    base_ += read_pos_ * (1.0 / s_old - 1.0 / s_new);
  }
  pitch_ = p;
}

void PhaseVocoderStream::set_ratio(float ratio) {
  const float r = nan_max(ratio, 0.01f);
  if (frame_ != 0) {
    const double s_old = stretch_wide(pitch_, ratio_);
    const double s_new = stretch_wide(pitch_, r);
    base_ += read_pos_ * (1.0 / s_old - 1.0 / s_new);
  }
  ratio_ = r;
}

double PhaseVocoderStream::content_pos() const {
  return base_ + read_pos_ / stretch_wide(pitch_, ratio_);
}

std::int64_t PhaseVocoderStream::frame_start(std::uint64_t m) const {
  const double s = static_cast<double>(std::max(pitch_ * ratio_, 1e-6f));
  // Frames are aligned on their centres, where their energy sits: the centre of synthesis frame m
  // is y-position m * hop + w/2, which holds content base + (m * hop + w/2) / s, so the analysis
  // window is centred there. (Aligning the window starts instead would play content
  // (w/2)(1 - 1/s) samples away from content_pos().)
  const double half_window = static_cast<double>(w_) / 2.0;
  return round_to<std::int64_t>(static_cast<double>(hop_) * static_cast<double>(m) / s + base_ +
                                half_window * (1.0 / s - 1.0));
}

std::int64_t PhaseVocoderStream::begin_analysis(std::uint64_t m) {
  set_analysis_start(frame_start(m));
  return u_;
}

void PhaseVocoderStream::set_analysis_start(std::int64_t first) {
  u_ = first;
  du_ = have_prev_ ? static_cast<double>(u_) - static_cast<double>(u_prev_) : 1.0;
}

PhaseVocoderStream::FrameLimit PhaseVocoderStream::frame_limit(std::size_t n, double read_pos,
                                                                double consumed) const {
  const double reach = static_cast<double>(n) * static_cast<double>(pitch_) + read_pos +
                       static_cast<double>(HALF_TAP) + 1.0;
  return {std::floor(reach / static_cast<double>(hop_)),
          static_cast<double>(ring_ - w_) + consumed + 1.0};
}

bool PhaseVocoderStream::frame_due(const FrameLimit& limit) const {
  return static_cast<double>(frame_) <= limit.last &&
         static_cast<double>(frame_) * static_cast<double>(hop_) < limit.free_front;
}

PhaseVocoderStream::FrameRange PhaseVocoderStream::frames_for(std::size_t n) const {
  const FrameLimit limit = frame_limit(n, read_pos_, consumed_);
  std::uint64_t end = frame_;
  while (static_cast<double>(end) <= limit.last &&
         static_cast<double>(end) * static_cast<double>(hop_) < limit.free_front) {
    ++end;
  }
  return {frame_, end};
}

bool PhaseVocoderStream::due_after(std::size_t n) const {
  // Where emit() leaves the read head and the cleared part of the ring after n samples.
  const double read_pos = read_pos_ + static_cast<double>(pitch_) * static_cast<double>(n);
  return frame_due(frame_limit(n, read_pos, std::max(read_pos - 12.5, 0.0)));
}

ReadSpan PhaseVocoderStream::read_span(std::size_t n) const {
  if (n == 0) return {};
  const FrameRange frames = frames_for(n);
  if (frames.end == frames.first) return {};
  // Frame starts grow with m, so the first and the last frame bound every window.
  return {frame_start(frames.first),
          frame_start(frames.end - 1) + static_cast<std::int64_t>(w_)};
}

void PhaseVocoderStream::split_work() {
  const float* __restrict pairs = reinterpret_cast<const float*>(work_.data());
  float* __restrict re = re_.data();
  float* __restrict im = im_.data();
  for (std::size_t k = 0; k < half_; ++k) {
    re[k] = pairs[2 * k];
    im[k] = pairs[2 * k + 1];
  }
}

void PhaseVocoderStream::join_work() {
  const float* __restrict re = re_.data();
  const float* __restrict im = im_.data();
  float* __restrict pairs = reinterpret_cast<float*>(work_.data());
  for (std::size_t k = 0; k < half_; ++k) {
    pairs[2 * k] = re[k];
    pairs[2 * k + 1] = im[k];
  }
}

void PhaseVocoderStream::forward_transform() { forward_fft_->forward_real(reinterpret_cast<float*>(work_.data())); }

void PhaseVocoderStream::analyze_samples(const float* samples) {
  float* work = reinterpret_cast<float*>(work_.data());
  const float* window = window_.data();
  for (std::size_t k = 0; k < w_; ++k) work[k] = samples[k] * window[k];
  forward_transform();
}

void PhaseVocoderStream::process_frame(std::uint64_t m) {
  // A zero stride (a backward soft seek of one hop's worth of content, or a stretch so large
  // that two frames round to the same window) carries no phase advance to rescale: the frame is
  // taken straight from the analysis, like the first one.
  const bool walk = have_prev_ && du_ != 0.0;
  const double inv_w = 1.0 / static_cast<double>(w_);  // exact: w is a power of two
  const double du = du_;
  const double rescale = static_cast<double>(hop_) / du;
  float* __restrict re = re_.data();
  float* __restrict im = im_.data();
  float* __restrict accum = accum_.data();
  float* __restrict phase_prev = phase_prev_.data();
  // Each pass is a plain loop over the bins, without branches, so it vectorises; the bins are
  // taken apart into real and imaginary parts first, so the passes load and store whole vectors.
  split_work();
  if (walk) {
    for (std::size_t k = 0; k < half_; ++k) {
      const float phi = static_cast<float>(atan2_f64(im[k], re[k]));
      const float d = wrap_pi(phi - phase_prev[k]);
      const double cycles = round_half_away(static_cast<double>(k) * du * inv_w - static_cast<double>(d) * kInvTwoPiFD);
      const float increment = static_cast<float>((static_cast<double>(d) + kTwoPiFD * cycles) * rescale);
      accum[k] = wrap_pi(accum[k] + increment);
      phase_prev[k] = phi;
    }
  } else {
    for (std::size_t k = 0; k < half_; ++k) {
      const float phi = static_cast<float>(atan2_f64(im[k], re[k]));
      accum[k] = phi;
      phase_prev[k] = phi;
    }
  }
  for (std::size_t k = 0; k < half_; ++k) {
    const float magnitude = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    const SinCos rotation = sincos_f64(accum[k]);
    re[k] = magnitude * static_cast<float>(rotation.cos);
    im[k] = magnitude * static_cast<float>(rotation.sin);
  }
  join_work();
  finish_frame(m);
}

void PhaseVocoderStream::band_limit_to_pitch() {
  // The first frame after a seek alone covers the start of y, where it is normalised by its own
  // squared window: any change to its spectrum would come out amplified near y = 0. It stays
  // untouched (the start of the first block is read unfiltered).
  if (!(pitch_ > 1.0f) || !have_prev_) return;
  constexpr double kTaperBins = 16.0;
  const double top = static_cast<double>(w_ / 2) / static_cast<double>(pitch_);
  const double from = std::max(top - kTaperBins, 0.0);
  std::complex<float>* work = work_.data();
  for (std::size_t k = static_cast<std::size_t>(std::floor(from)); k <= w_ / 2; ++k) {
    const double x = static_cast<double>(k);
    if (x <= from) continue;
    const float gain = x >= top ? 0.0f
                                : static_cast<float>(0.5 + 0.5 * cos_f64(kPiD * (x - from) / kTaperBins));
    work[k] *= gain;
  }
}

void PhaseVocoderStream::finish_frame(std::uint64_t m) {
  // The inverse takes the spectrum as Hermitian: bins 0 and w/2 count as real.
  float* y = reinterpret_cast<float*>(work_.data());
  inverse_fft_->inverse_real(y);
  have_prev_ = true;
  u_prev_ = u_;

  const float inv_w = 1.0f / static_cast<float>(w_);
  const float* window = window_.data();
  float* out = out_buf_.data();
  float* gain = out_gain_.data();
  const std::size_t o = static_cast<std::size_t>((m * hop_) % ring_);
  // Overlap-add in at most two contiguous pieces of the ring.
  std::size_t i = 0;
  while (i < w_) {
    const std::size_t j0 = (o + i) % ring_;
    const std::size_t count = std::min(w_ - i, ring_ - j0);
    for (std::size_t c = 0; c < count; ++c) {
      out[j0 + c] += y[i + c] * inv_w * window[i + c];
      gain[j0 + c] += window[i + c] * window[i + c];
    }
    i += count;
  }
  // This frame is the last to touch [m*hop, (m+1)*hop): normalise it. o is a multiple of hop and
  // ring a multiple of hop, so the block is contiguous.
  for (std::size_t c = 0; c < hop_; ++c) {
    const float g = gain[o + c];
    out[o + c] = g > 1e-9f ? out[o + c] / g : 0.0f;
    gain[o + c] = 0.0f;
  }
  frame_ = m + 1;
}

void PhaseVocoderStream::emit(float* out, std::size_t n) {
  const double pitch = static_cast<double>(pitch_);
  const float* ring = out_buf_.data();
  const std::int64_t ring_len = static_cast<std::int64_t>(ring_);
  const std::int64_t mask = ring_len - 1;  // ring is a power of two
  // Where output sample i reads: its row and its 25 y samples (a copy in `taps` where they cross
  // the ring's end or lie before y-position 0, where taps are silent).
  const auto source = [&](std::size_t i, float* taps, const float*& row, const float*& y) {
    const double pos = read_pos_ + static_cast<double>(i) * pitch;
    // Every output sample interpolates from the position below it (the rows hold only fractions
    // 0/256 ... 255/256). The read head never goes below 0 and stays far below 2^53, so the whole
    // part converts as it is and the fraction is exact.
    const double below = std::floor(pos);
    std::int64_t f0 = static_cast<std::int64_t>(below);
    const double fraction = pos - below;
    // fraction lies in [0, 1), so its row rounds to 0 ... 256 and converts without saturation.
    std::size_t q = static_cast<std::size_t>(round_half_away(fraction * 256.0));
    if (q >= kTableRows) {  // rounds up to the next whole position
      f0 += 1;
      q = 0;
    }
    row = &resampler_[q * TAPS];
    const std::int64_t first = f0 - static_cast<std::int64_t>(HALF_TAP);
    y = ring + (first & mask);
    if (first < 0 || (first & mask) + static_cast<std::int64_t>(TAPS) > ring_len) {
      for (std::size_t k = 0; k < TAPS; ++k) {
        const std::int64_t p = first + static_cast<std::int64_t>(k);
        taps[k] = p >= 0 ? ring[p & mask] : 0.0f;
      }
      y = taps;
    }
  };
  alignas(16) float taps[4][TAPS];
  const float* rows[4];
  const float* ys[4];
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) source(i + j, taps[j], rows[j], ys[j]);
    const FloatLanes acc = dot_taps4(rows, ys);
    std::memcpy(out + i, &acc, sizeof acc);
  }
  for (; i < n; ++i) {
    source(i, taps[0], rows[0], ys[0]);
    out[i] = dot_taps(rows[0], ys[0]);
  }
  read_pos_ += pitch * static_cast<double>(n);

  // Clear the ring behind the resampler's lowest tap.
  const double stop = std::max(read_pos_ - 12.5, 0.0);
  const std::int64_t from = round_to<std::int64_t>(std::ceil(consumed_));
  const std::int64_t to = round_to<std::int64_t>(std::ceil(stop));
  if (to > from) {
    if (to - from >= ring_len) {
      std::fill(out_buf_.begin(), out_buf_.end(), 0.0f);
      std::fill(out_gain_.begin(), out_gain_.end(), 0.0f);
    } else {
      std::int64_t p = from;
      while (p < to) {
        const std::int64_t slot = p & mask;
        const std::int64_t count = std::min(to - p, ring_len - slot);
        std::fill_n(out_buf_.begin() + slot, count, 0.0f);
        std::fill_n(out_gain_.begin() + slot, count, 0.0f);
        p += count;
      }
    }
  }
  consumed_ = stop;
}

}  // namespace sonalith
