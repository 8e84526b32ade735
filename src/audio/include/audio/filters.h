// The small signal-processing records the equalisers, filters and effects are built from: the
// stereo second-order filter `Biquad` (Audio EQ Cookbook designs), the fractional `DelayLine`,
// the reverb's feedback `Comb` and the reverb's octave-up `ShimmerState`.
//
// Construction allocates (delay lines, shimmer rings and vocoders); everything else is
// Realtime-safe: yes. Thread-safe: no (owned by one render graph).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sonalith/numeric.h>
#include <sonalith/vocoder.h>

namespace morva::audio {

enum class BiquadKind { Lowpass, Highpass, Peaking, LowShelf, HighShelf, Allpass };

struct Coefs {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // divided by a0
};

struct Biquad {
  BiquadKind kind = BiquadKind::Allpass;
  double freq = 0;
  double q = 0;
  double gain_db = 0;
  double sample_rate = 48000;
  Coefs c;
  std::array<std::array<float, 4>, 2> state{};  // per channel: x1, x2, y1, y2

  static Coefs design(BiquadKind kind, double frequency, double q, double gain_db, double sample_rate);
  static Biquad make(BiquadKind kind, double frequency, double q, double gain_db, double sample_rate);

  // Filters samples of one channel (0 left, 1 right) in place with that channel's memory.
  void process(int channel, float* samples, std::size_t n);
  // One sample of one channel.
  float process_one(int channel, float x) {
    auto& m = state[static_cast<std::size_t>(channel)];
    const float y = static_cast<float>(((c.b0 * x + c.b1 * m[0]) + c.b2 * m[1]) - c.a1 * m[2] - c.a2 * m[3]);
    m[1] = m[0];
    m[0] = x;
    m[3] = m[2];
    m[2] = y;
    return y;
  }
};

// Runs biquad `a` over channel `ca` of `xa` and biquad `b` over channel `cb` of `xb` in one loop.
// The two filters are independent, so each gives exactly what its own process() would; running
// them side by side only lets the processor overlap the two recursions.
void process_biquad_pair(Biquad& a, int ca, float* xa, Biquad& b, int cb, float* xb, std::size_t n);

struct DelayLine {
  std::vector<float> buf;  // fixed length L >= 4
  std::uint64_t pos = 0;   // samples written; next write at pos mod L
  double delay = 0;        // samples
  double sr = 48000;

  DelayLine() = default;
  DelayLine(std::size_t length, double sample_rate) : buf(length < 4 ? 4 : length, 0.0f), sr(sample_rate) {}

  void set_delay(double seconds);
  float read_interpolated() const {
    const double p = static_cast<double>(pos) - delay;
    if (p < 0) return 0.0f;
    const std::uint64_t i = sonalith::saturate_cast<std::uint64_t>(p);
    const float t = static_cast<float>(p - static_cast<double>(i));
    const std::size_t L = buf.size();
    return (1.0f - t) * buf[i % L] + t * buf[(i + 1) % L];
  }
  void write(float x) {
    buf[pos % buf.size()] = x;
    ++pos;
  }
};

struct Comb {
  std::array<DelayLine, 2> delay;
  double fb = 0;
  Biquad shelf;
  Biquad damp;
};

constexpr std::size_t FX_SHIMMER_CHUNK = 128;
constexpr std::size_t FX_SHIMMER_RING = 16384;
constexpr std::size_t FX_SHIMMER_WINDOW = 2048;
constexpr std::size_t FX_SHIMMER_OFFSET = FX_SHIMMER_WINDOW + FX_SHIMMER_CHUNK;  // 2176
constexpr float FX_SHIMMER_SILENCE = 1e-5f;
constexpr std::size_t FX_SHIMMER_WARMUP = FX_SHIMMER_OFFSET + FX_SHIMMER_WINDOW;  // 4224
constexpr double FX_SHIMMER_GAIN = 1.0;

struct ShimmerState {
  std::unique_ptr<sonalith::PhaseVocoderStream> vocoder;  // ratio 1.0, pitch 2.0
  std::vector<float> ring;                                // FX_SHIMMER_RING samples
  std::uint64_t slot = 0;                                 // samples written into the ring
  bool enabled = false;

  static ShimmerState make(bool enabled);
  // Restarts the vocoder on the fresh ring content as it stood when `head` samples had been
  // written (a switch-on, or the first loud piece after a long gated stretch).
  void reanchor(std::uint64_t head);
  // After a gated stretch longer than the ring's reach the vocoder's content lies so far behind
  // the ring head that its next windows would read only overwritten history (silence).
  bool stale() const;
};

}  // namespace morva::audio
