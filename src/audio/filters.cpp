/*
 * Designs second-order filters, runs them over blocks of samples, and handles the positions of the
 * delay lines and the shimmer vocoder. A filter gets its coefficients when made; processing then
 * carries two past inputs and two past outputs per channel, so the blocks of a channel must come
 * in order. For the shimmer, one check tells when the vocoder has fallen behind its ring and a
 * seek brings it back.
 */
#include "audio/filters.h"

#include <algorithm>
#include <cmath>

#include <sonalith/numeric.h>

namespace morva::audio {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

Coefs Biquad::design(BiquadKind kind, double frequency, double q, double gain_db, double sr) {
  // The frequency stays strictly between 0 and half the sample rate: at either end sin(w0) is
  // zero, alpha vanishes and the poles land on the unit circle. At 48000 Hz, a request for 30000
  // Hz ends just under 24000.
  double f = std::isfinite(frequency) ? std::min(std::max(frequency, 1e-6), 0.5 * sr * 0.999999) : sr / 4;
  double g = std::isfinite(gain_db) ? std::clamp(gain_db, -40.0, 40.0) : 0.0;
  double w0 = 2 * kPi * f / sr;
  double s = std::sin(w0), k = std::cos(w0);
  // A is the square root of the linear gain. For 12 dB it is about 1.995, and the peaking filter
  // reaches A * A, about 3.98, at its centre.
  double A = std::pow(10.0, g / 40);
  double b0, b1, b2, a0, a1, a2;
  if (kind == BiquadKind::LowShelf || kind == BiquadKind::HighShelf) {
    // Shelves ignore q; this alpha equals s / (2 * q) with q fixed at 1 / sqrt(2).
    double alpha = (s / 2) * std::sqrt(2.0);
    double beta = 2 * std::sqrt(A) * alpha;
    if (kind == BiquadKind::LowShelf) {
      b0 = A * ((A + 1) - (A - 1) * k + beta);
      b1 = 2 * A * ((A - 1) - (A + 1) * k);
      b2 = A * ((A + 1) - (A - 1) * k - beta);
      a0 = (A + 1) + (A - 1) * k + beta;
      a1 = -2 * ((A - 1) + (A + 1) * k);
      a2 = (A + 1) + (A - 1) * k - beta;
    } else {
      b0 = A * ((A + 1) + (A - 1) * k + beta);
      b1 = -2 * A * ((A - 1) + (A + 1) * k);
      b2 = A * ((A + 1) + (A - 1) * k - beta);
      a0 = (A + 1) - (A - 1) * k + beta;
      a1 = 2 * ((A - 1) - (A + 1) * k);
      a2 = (A + 1) - (A - 1) * k - beta;
    }
  } else {
    // Zero would divide by zero and a negative q would turn alpha negative, pushing the poles
    // outside the unit circle.
    double qq = (std::isfinite(q) && q > 1e-6) ? q : 1e-6;
    double alpha = s / (2 * qq);
    switch (kind) {
      case BiquadKind::Lowpass:
        b0 = (1 - k) / 2, b1 = 1 - k, b2 = (1 - k) / 2, a0 = 1 + alpha, a1 = -2 * k, a2 = 1 - alpha;
        break;
      case BiquadKind::Highpass:
        b0 = (1 + k) / 2, b1 = -(1 + k), b2 = (1 + k) / 2, a0 = 1 + alpha, a1 = -2 * k, a2 = 1 - alpha;
        break;
      case BiquadKind::Peaking:
        b0 = 1 + alpha * A, b1 = -2 * k, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * k, a2 = 1 - alpha / A;
        break;
      // The numerator is the denominator with its coefficients reversed, so only the phase
      // changes, not the level.
      default:  // Allpass
        b0 = 1 - alpha, b1 = -2 * k, b2 = 1 + alpha, a0 = 1 + alpha, a1 = -2 * k, a2 = 1 - alpha;
        break;
    }
  }
  // Dividing by a0 here makes the leading feedback coefficient 1 and spares the sample loops a
  // division.
  return Coefs{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

Biquad Biquad::make(BiquadKind kind, double frequency, double q, double gain_db, double sr) {
  Biquad b;
  b.kind = kind;
  b.freq = frequency;
  b.q = q;
  b.gain_db = gain_db;
  b.sample_rate = sr;
  b.c = design(kind, frequency, q, gain_db, sr);
  return b;
}

void Biquad::process(int channel, float* samples, std::size_t n) {
  auto& m = state[static_cast<std::size_t>(channel)];
  const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
  float x1 = m[0], x2 = m[1], y1 = m[2], y2 = m[3];
  for (std::size_t i = 0; i < n; ++i) {
    const float x = samples[i];
    // The sum is done in double but the history keeps the rounded float. Terms are added in the
    // same order as in process_biquad_pair, so both paths round alike.
    const float y = static_cast<float>(((b0 * x + b1 * x1) + b2 * x2) - a1 * y1 - a2 * y2);
    samples[i] = y;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  m = {x1, x2, y1, y2};
}

// a and b may be the same filter, as in the stereo calls, but then ca and cb must differ:
// otherwise both halves start from one history and the second write-back replaces the first.
void process_biquad_pair(Biquad& a, int ca, float* xa, Biquad& b, int cb, float* xb, std::size_t n) {
  auto& ma = a.state[static_cast<std::size_t>(ca)];
  auto& mb = b.state[static_cast<std::size_t>(cb)];
  const Coefs p = a.c, q = b.c;
  float ax1 = ma[0], ax2 = ma[1], ay1 = ma[2], ay2 = ma[3];
  float bx1 = mb[0], bx2 = mb[1], by1 = mb[2], by2 = mb[3];
  for (std::size_t i = 0; i < n; ++i) {
    const float u = xa[i];
    const float v = xb[i];
    const float yu = static_cast<float>(((p.b0 * u + p.b1 * ax1) + p.b2 * ax2) - p.a1 * ay1 - p.a2 * ay2);
    const float yv = static_cast<float>(((q.b0 * v + q.b1 * bx1) + q.b2 * bx2) - q.a1 * by1 - q.a2 * by2);
    xa[i] = yu;
    xb[i] = yv;
    // The older value must move first, or x1 would be overwritten before x2 has taken it.
    ax2 = ax1, ax1 = u, ay2 = ay1, ay1 = yu;
    bx2 = bx1, bx1 = v, by2 = by1, by1 = yv;
  }
  ma = {ax1, ax2, ay1, ay2};
  mb = {bx1, bx2, by1, by2};
}

void DelayLine::set_delay(double seconds) {
  // The longest delay is two samples short of the buffer: 998 for a buffer of 1000.
  const double top = static_cast<double>(buf.size()) - 2;
  // NaN seconds give 0 rather than pass through the comparisons.
  delay = sonalith::clamp_finite(seconds * sr, 0.0, top, 0.0);
}

// The vocoder and ring are set up even when disabled. render_reverb records into the ring either
// way, so there is sound to read once enabled is set.
ShimmerState ShimmerState::make(bool enabled) {
  ShimmerState s;
  s.vocoder = std::make_unique<sonalith::PhaseVocoderStream>(1.0f, FX_SHIMMER_WINDOW);
  s.vocoder->set_pitch(2.0f);
  s.ring.assign(FX_SHIMMER_RING, 0.0f);
  s.enabled = enabled;
  return s;
}

void ShimmerState::reanchor(std::uint64_t head) {
  // Converted before subtracting, since an early head is smaller than the offset and window
  // together and would wrap as unsigned. The seek then stops at 0.
  const double back = static_cast<double>(head) - static_cast<double>(FX_SHIMMER_OFFSET) -
                      static_cast<double>(FX_SHIMMER_WINDOW);
  vocoder->seek(static_cast<float>(std::max(back, 0.0)));
}

bool ShimmerState::stale() const {
  // Ring sample of the oldest content the next analysis window may reach, against the oldest
  // sample the ring still holds.
  const double reach = vocoder->content_pos() - static_cast<double>(FX_SHIMMER_OFFSET) -
                       static_cast<double>(FX_SHIMMER_WINDOW);
  // slot minus the ring size is negative until the ring has filled once, so this is compared in
  // double as well.
  return reach < static_cast<double>(slot) - static_cast<double>(FX_SHIMMER_RING);
}

}  // namespace morva::audio
