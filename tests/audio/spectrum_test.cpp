/*
 * Checks how levels become display bytes and what a rendered block leaves in the telemetry
 * snapshot. The engine tests apply a graph, render 256-frame blocks and then fetch the latest
 * snapshot again, since later blocks publish newer ones. The master output is judged over 512
 * samples and live-input decks over 4096, so enough blocks are rendered to fill that history
 * before a tone is looked for.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "audio/render_pass.h"
#include "engine_driver.h"
#include "graph_helpers.h"

namespace morva::audio {
namespace {

using test::node_as;

// The scale is linear in decibels, from -100 dB as 0 to -30 dB as 255, and clamps outside that
// range. Silence and NaN both give 0.
TEST(Spectrum, LevelMapping) {
  EXPECT_EQ(spectrum_byte(0), 0);
  EXPECT_EQ(spectrum_byte(1e-5), 0);               // -100 dB
  EXPECT_EQ(spectrum_byte(std::pow(10, -1.5)), 255);  // -30 dB
  EXPECT_EQ(spectrum_byte(1), 255);
  EXPECT_EQ(spectrum_byte(std::pow(10, -65.0 / 20)), 128);  // 35/70 × 255 = 127.5: half away
  EXPECT_EQ(spectrum_byte(std::nan("")), 0);
}

TEST(Spectrum, NewGraphIsFlatAndASineSettlesAt255) {
  test::EngineDriver e;
  e.apply(test::simple_spec(R"([{"kind":"gain","id":"g","gain":1}])", R"([["g","master"]])"));
  e.block(256);
  {
    const TelemetrySnapshot& s = *e.ctx->snapshots.latest();
    for (auto b : s.spectrum) ASSERT_EQ(b, 0);
    for (float x : s.scope_l) ASSERT_EQ(x, 0.0f);
  }
  // A full-scale sine with a period of 16 samples (32 cycles in 512): band 32.
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = 48000;
  pcm->channels.assign(2, std::vector<float>(48000));
  for (std::size_t k = 0; k < 48000; ++k)
    pcm->channels[0][k] = pcm->channels[1][k] = static_cast<float>(std::sin(2 * M_PI * static_cast<double>(k) / 16));
  e.apply(test::simple_spec("[" + test::source_json("s", "b", 0, true) + "]", R"([["s","master"]])"), {{"b", pcm}});
  // Ten blocks give 2560 samples, five times the 512 analysed, so nothing of the silent start is
  // left in the window.
  for (int k = 0; k < 10; ++k) e.block(256);
  const TelemetrySnapshot& s = *e.ctx->snapshots.latest();
  EXPECT_EQ(s.spectrum[32], 255);
  EXPECT_LT(s.spectrum[100], 100);
  // The newest sample sits last in the scope. Frames 0 to 2559 have played, and frame 2559 is
  // about -0.38, so a shift by one frame (-0.71 or 0) would show.
  EXPECT_NEAR(s.scope_l[511], pcm->channels[0][10 * 256 - 1], 1e-6);
}

TEST(DeckSpectra, LiveInputDecksOnlySortedAndBandMapped) {
  test::EngineDriver e;
  auto spec = test::simple_spec(
      R"([{"kind":"source","id":"zeta:source","input":"in1","offset":0,"playing":false,"rate":1,"pitch":1},
          {"kind":"source","id":"alpha:source","input":"in2","offset":0,"playing":false,"rate":1,"pitch":1},
          {"kind":"source","id":"file:source","buffer":"b","offset":0,"playing":true,"rate":1,"pitch":1},
          {"kind":"analyser","id":"m1"},{"kind":"analyser","id":"m2"},{"kind":"analyser","id":"m3"}])",
      R"([["zeta:source","m1"],["alpha:source","m2"],["file:source","m3"],["m1","master"],["m2","master"]])");
  e.apply(spec, {{"b", test::sine_pcm(48000, 440)}});
  e.block(256);
  auto ring = std::make_shared<StereoRing>(48000, 48000);
  // Set on the live node, so a block must have made the new graph live first.
  node_as<SourceNode>(e.live(), "zeta:source").live_ring = ring;
  // A 1 kHz tone lies at transform index 1000 × 4096 / 48000 = 85.3; band 72 (1003 Hz) reads
  // index 85, so the loudest band reads an index next to it.
  std::vector<float> tone(2 * 256);
  // Kept outside fill so the tone runs on unbroken from push to push; a jump at each block would
  // spread it over other bands.
  double phase = 0;
  auto fill = [&] {
    for (std::size_t i = 0; i < 256; ++i) {
      const float v = 0.5f * static_cast<float>(std::sin(phase));
      phase += 2 * M_PI * 1000.0 / 48000;
      tone[2 * i] = tone[2 * i + 1] = v;
    }
    ring->push(tone.data(), tone.size());
  };
  for (int k = 0; k < 9; ++k) fill();  // past the pre-roll
  for (int k = 0; k < 20; ++k) {  // 16 blocks fill the 4096-sample history
    fill();
    e.block(256);
    if (k == 0) {
      const auto& d = e.ctx->snapshots.latest()->deck_spectra;
      ASSERT_EQ(d.size(), 2u);  // the file deck gives no entry
      EXPECT_EQ(d[0].deck, "alpha");
      EXPECT_EQ(d[1].deck, "zeta");
      for (auto b : d[1].bins) ASSERT_EQ(b, 0);  // fewer than 4096 samples yet
    }
  }
  const auto& d = e.ctx->snapshots.latest()->deck_spectra;
  ASSERT_EQ(d.size(), 2u);
  for (auto b : d[0].bins) ASSERT_EQ(b, 0);  // alpha has no ring: silence
  // Band l reads index trunc(20 · e^(l/127 · ln 1000) · 4096 / 48000).
  auto index_of = [](int l) {
    return static_cast<std::size_t>(20 * std::exp(l / 127.0 * 6.907755278982137) * 4096 / 48000);
  };
  EXPECT_EQ(index_of(0), 1u);
  EXPECT_EQ(index_of(127), 1706u);
  int best = 0;
  for (int l = 0; l < 128; ++l)
    if (d[1].bins[l] > d[1].bins[best]) best = l;
  // Bands 71, 72 and 73 read indices 81, 85 and 90, so this range admits band 72 alone.
  EXPECT_EQ(index_of(best) >= 83 && index_of(best) <= 88, true) << best;
  EXPECT_GT(d[1].bins[best], 200);
}

}  // namespace
}  // namespace morva::audio
