// Test tracks for the analysis, the C++ twin of tests/fixtures/analysis/signals.mjs: the same
// single-precision steps in the same order, so both produce the same bits (see that file).
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonalith::test {

// Input of make_track. Each layout entry covers one bar of four beats and lists the parts that
// sound in it as letters: k, h and c. The last entry holds for all later bars, so layout needs at
// least one entry.
struct TrackSpec {
  double rate;
  double seconds;
  double bpm;
  std::vector<std::string> chord;
  std::vector<std::string> layout = {"khc"};
  bool triplets = false;
};

// Throws std::out_of_range for a name that is not in the table.
inline double note_hz(const std::string& name) {
  static const std::map<std::string, double> notes = {
      {"C3", 130.81}, {"E3", 164.81}, {"G3", 196.0}, {"A3", 220.0},
      {"C4", 261.63}, {"E4", 329.63}, {"G4", 392.0}, {"A4", 440.0}};
  return notes.at(name);
}

// JavaScript's Math.round for the non-negative values used here.
inline double js_round(double x) { return std::floor(x + 0.5); }

inline std::vector<float> make_track(const TrackSpec& spec) {
  const auto n = static_cast<std::size_t>(js_round(spec.rate * spec.seconds));
  // A beat is a whole number of samples, so the real tempo can miss bpm slightly: 44100 Hz at 128
  // gives 20671.875, rounded to 20672, or about 127.999 BPM.
  const auto period = static_cast<std::int64_t>(js_round((60 * spec.rate) / spec.bpm));
  const auto kick_len = static_cast<std::int64_t>(js_round(spec.rate / 12));
  const auto kick_half = static_cast<std::int64_t>(js_round(spec.rate / 110));
  const auto hat_len = static_cast<std::int64_t>(js_round(spec.rate / 50));
  std::vector<std::int64_t> halves;
  for (const auto& name : spec.chord) {
    // Half a wave period in whole samples: A3 at 44100 Hz gives 100.2, rounded to 100, so the tone
    // sounds at 220.5 Hz.
    halves.push_back(static_cast<std::int64_t>(js_round(spec.rate / (2 * note_hz(name)))));
  }
  std::vector<std::int64_t> offsets;
  if (spec.triplets) {
    offsets = {static_cast<std::int64_t>(js_round(period / 3.0)),
               static_cast<std::int64_t>(js_round((2.0 * period) / 3.0))};
  } else {
    offsets = {static_cast<std::int64_t>(js_round(period / 2.0))};
  }
  std::vector<float> out(n);
  std::uint32_t state = 12345;
  for (std::size_t idx = 0; idx < n; ++idx) {
    const auto i = static_cast<std::int64_t>(idx);
    const std::int64_t beat = i / period;
    const std::int64_t pos = i - beat * period;
    const std::size_t bar = static_cast<std::size_t>(beat / 4);
    const std::string& parts = spec.layout[std::min(bar, spec.layout.size() - 1)];
    const auto has = [&](char c) { return parts.find(c) != std::string::npos; };
    float v = 0.0f;
    if (has('k') && pos < kick_len) {
      const float decay = 1.0f - static_cast<float>(static_cast<double>(pos) / static_cast<double>(kick_len));
      const int sq = (pos / kick_half) % 2 == 0 ? 1 : -1;
      v = v + static_cast<float>(0.6 * sq) * decay;
    }
    // Steps on every sample, even where no hat sounds, so the noise at an index does not depend on
    // the layout. The product wraps modulo 2^32.
    state = state * 1664525u + 1013904223u;
    if (has('h')) {
      for (const std::int64_t off : offsets) {
        const std::int64_t hp = pos - off;
        if (hp >= 0 && hp < hat_len) {
          // The top 24 bits fit a float exactly; dividing by 2^23 and subtracting 1 maps them to
          // [-1, 1).
          const float noise = static_cast<float>(static_cast<double>(state >> 8) / 8388608.0) - 1.0f;
          const float fade = 1.0f - static_cast<float>(static_cast<double>(hp) / static_cast<double>(hat_len));
          v = v + 0.25f * (noise * fade);
        }
      }
    }
    if (has('c')) {
      for (const std::int64_t half : halves) {
        // Counts from the start of the track, not of the beat, so the tone keeps its phase across
        // beats.
        const int sq = (i / half) % 2 == 0 ? 1 : -1;
        v = v + static_cast<float>(0.08 * sq);
      }
    }
    out[idx] = v;
  }
  return out;
}

}  // namespace sonalith::test
