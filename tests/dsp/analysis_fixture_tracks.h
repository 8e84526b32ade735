// The fixture tracks of tests/fixtures/analysis/signals.mjs (FIXTURE_TRACKS), as stereo pairs:
// the track on the left, half of it on the right.
#pragma once

#include <array>
#include <cstring>
#include <utility>

#include "analysis_signals.h"

namespace sonalith::test {

inline std::vector<std::pair<std::string, TrackSpec>> fixture_tracks() {
  return {
      {"clicks-128-30s", {44100, 30, 128, {"C4", "E4", "G4"}, {"k", "kh", "khc"}}},
      {"clicks-90-40s", {48000, 40, 90, {"A3", "C4", "E4"}}},
      {"clicks-174-70s",
       {44100, 70, 174, {"C3", "E3", "G3"},
        {"kh", "kh", "kh", "kh", "khc", "khc", "khc", "khc", "c", "c", "c", "c", "khc"}}},
      {"triplets-120-30s", {44100, 30, 120, {"A3", "C4", "E4"}, {"khc"}, true}},
  };
}

inline std::array<std::vector<float>, 2> stereo_channels(const TrackSpec& spec) {
  std::vector<float> left = make_track(spec);
  std::vector<float> right(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) right[i] = 0.5f * left[i];
  return {std::move(left), std::move(right)};
}

// FNV-1a over the float bits, so a test can tell a generator mismatch from an analysis mismatch.
inline std::uint32_t checksum(const std::vector<float>& x) {
  std::uint32_t h = 2166136261u;
  for (const float v : x) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int b = 0; b < 4; ++b) {
      h ^= (bits >> (8 * b)) & 0xffu;
      h *= 16777619u;
    }
  }
  return h;
}

}  // namespace sonalith::test
