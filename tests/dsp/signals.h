// Small deterministic test signals for the vocoder tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonalith::test {

inline constexpr double kPi = 3.14159265358979323846;

// A few harmonic tones with slow envelopes plus a little deterministic noise, in [-1, 1].
inline std::vector<float> music_like(std::size_t n, double sample_rate = 48000.0,
                                     std::uint32_t seed = 1) {
  std::vector<float> x(n);
  std::uint32_t state = seed * 2654435761u + 1u;
  const double notes[] = {110.0, 164.8, 220.0, 329.6};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    double v = 0.0;
    for (std::size_t j = 0; j < 4; ++j) {
      const double env = 0.5 + 0.5 * std::sin(2.0 * kPi * (0.7 + 0.3 * j) * t + j);
      for (int h = 1; h <= 4; ++h) {
        v += 0.05 * env / h * std::sin(2.0 * kPi * notes[j] * h * t + 0.3 * h);
      }
    }
    state = state * 1664525u + 1013904223u;
    v += 0.05 * (static_cast<double>(state >> 8) / 8388608.0 - 1.0);
    x[i] = static_cast<float>(v);
  }
  return x;
}

inline std::vector<float> sine(std::size_t n, double cycles_per_sample, double phase = 0.0,
                               float amplitude = 0.5f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = amplitude * static_cast<float>(
                           std::sin(2.0 * kPi * cycles_per_sample * static_cast<double>(i) + phase));
  }
  return x;
}

// Phase (radians) and amplitude of x at a frequency, by projection over [from, from + count).
struct Tone {
  double phase;
  double amplitude;
};
inline Tone measure_tone(const std::vector<float>& x, std::size_t from, std::size_t count,
                         double cycles_per_sample) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = from; i < from + count; ++i) {
    const double a = 2.0 * kPi * cycles_per_sample * static_cast<double>(i);
    re += x[i] * std::cos(a);
    im -= x[i] * std::sin(a);
  }
  return {std::atan2(im, re), 2.0 * std::hypot(re, im) / static_cast<double>(count)};
}

// Level of x against a pure tone at a frequency (its best-fitting phase and amplitude) over
// [from, from + count): the tone's energy over everything else, in dB.
inline double tone_snr_db(const std::vector<float>& x, std::size_t from, std::size_t count,
                          double cycles_per_sample) {
  const Tone t = measure_tone(x, from, count, cycles_per_sample);
  double signal = 0.0, rest = 0.0;
  for (std::size_t i = from; i < from + count; ++i) {
    const double fit = t.amplitude * std::cos(2.0 * kPi * cycles_per_sample * static_cast<double>(i) + t.phase);
    signal += fit * fit;
    rest += (x[i] - fit) * (x[i] - fit);
  }
  return 10.0 * std::log10(signal / std::max(rest, 1e-30));
}

// Frequency (cycles per sample) within +/-30 cents of a guess where x projects most strongly, to
// a tenth of a cent (whole cents first, then tenths around the best).
inline double refined_frequency(const std::vector<float>& x, std::size_t from, std::size_t count,
                                double guess) {
  auto best_of = [&](double centre, int steps, double step_cents) {
    double best = centre, top = -1.0;
    for (int i = -steps; i <= steps; ++i) {
      const double f = centre * std::pow(2.0, i * step_cents / 1200.0);
      const double a = measure_tone(x, from, count, f).amplitude;
      if (a > top) top = a, best = f;
    }
    return best;
  };
  return best_of(best_of(guess, 30, 1.0), 10, 0.1);
}

// Dominant frequency (cycles per sample) of x over a range, by counting upward zero crossings.
inline double zero_crossing_frequency(const std::vector<float>& x, std::size_t from,
                                      std::size_t to) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  return static_cast<double>(count - 1) / static_cast<double>(last - first);
}

}  // namespace sonalith::test
