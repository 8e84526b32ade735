// The telemetry event the interface's scopes are tested with, as the native writer spells it: a
// stereo circle in the scope (left a sine, right a cosine), a spectrum ramp, known master levels
// and one deck's spectrum. MORVA_UPDATE_FIXTURES=1 rewrites the committed file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>

#include "audio/host/telemetry.h"

using namespace morva;
using namespace morva::audio;
using namespace morva::audio::host;

namespace {

Telemetry scope_fixture() {
  Telemetry t;
  auto& s = t.snapshot;
  for (std::size_t i = 0; i < s.scope_l.size(); ++i) {
    const double a = 2 * std::numbers::pi * static_cast<double>(i) / 64.0;
    s.scope_l[i] = static_cast<float>(0.5 * std::sin(a));
    s.scope_r[i] = static_cast<float>(0.5 * std::cos(a));
  }
  for (std::size_t b = 0; b < s.spectrum.size(); ++b) s.spectrum[b] = static_cast<std::uint8_t>(b);
  s.master_level = 0.45f;
  s.master_level_l = 0.6f;
  s.master_level_r = 0.3f;
  DeckSpectrum d;
  d.deck = "deck-1";
  for (std::size_t b = 0; b < d.bins.size(); ++b) d.bins[b] = static_cast<std::uint8_t>(2 * b);
  s.deck_spectra.push_back(d);
  s.entries.push_back({"deck-1:source", 20.0, 0.6f, 0.6f, 0.3f});
  s.block_clock = 10.0;
  t.host_clock = 10.004;
  return t;
}

}  // namespace

TEST(AudioEvent, ScopeFixtureForTheInterface) {
  const std::string path = std::string(MORVA_AUDIO_FIXTURES) + "/telemetry_scope.json";
  const std::string text = shell::to_json_text(audio_event_json(scope_fixture())) + "\n";
  const char* update = std::getenv("MORVA_UPDATE_FIXTURES");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing: run with MORVA_UPDATE_FIXTURES=1";
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), text);
}
