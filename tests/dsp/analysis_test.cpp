// Track analysis: the entry and its degenerate inputs, each stage's counts and rules, and the
// whole analysis of small rendered tracks with known tempo and key.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "analysis_fixture_tracks.h"
#include "sonalith/analysis.h"

namespace sonalith {
namespace {

Analysis analyze_ok(const std::vector<std::vector<float>>& channels, std::uint32_t rate) {
  std::vector<std::span<const float>> views(channels.begin(), channels.end());
  AnalysisResult r = analyze(views, rate);
  EXPECT_TRUE(std::holds_alternative<Analysis>(r));
  return std::get<Analysis>(std::move(r));
}

std::vector<float> sines(std::initializer_list<int> midi_notes, double seconds, double rate) {
  std::vector<float> x(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = 0.0;
    for (const int m : midi_notes) {
      const double f = 440.0 * std::pow(2.0, (m - 69) / 12.0);
      v += 0.1 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate);
    }
    x[i] = static_cast<float>(v);
  }
  return x;
}

// ---- entry ----------------------------------------------------------------------------------------

TEST(AnalyzeEntry, RefusesNoChannelsAndRateZero) {
  const std::vector<float> one(100, 0.1f);
  const std::span<const float> views[1] = {one};
  for (const auto& [channels, rate] :
       {std::pair{std::span<const std::span<const float>>{}, 44100u},
        std::pair{std::span<const std::span<const float>>(views), 0u}}) {
    AnalysisResult r = analyze(channels, rate);
    ASSERT_TRUE(std::holds_alternative<const char*>(r));
    EXPECT_STREQ(std::get<const char*>(r), "analyze() requires channels and a sample rate");
  }
}

TEST(AnalyzeEntry, EmptyChannelBesideOthersGivesEveryDefault) {
  const Analysis a = analyze_ok({std::vector<float>(5000, 0.3f), {}}, 44100);
  EXPECT_EQ(a.duration(), 0.0f);
  EXPECT_TRUE(a.peaks().empty());
  EXPECT_TRUE(a.bands().empty());
  EXPECT_TRUE(a.bandLevels().empty());
  EXPECT_EQ(a.bandInterval(), 0.0f);
  EXPECT_EQ(a.bpm(), 120.0f);
  EXPECT_EQ(a.bpmConfidence(), 0.0f);
  EXPECT_EQ(a.key(), "?");
  EXPECT_EQ(a.camelot(), "?");
  EXPECT_EQ(a.keyConfidence(), 0.0f);
  EXPECT_TRUE(a.beatGrid().empty());
  EXPECT_TRUE(a.downbeats().empty());
  EXPECT_TRUE(a.structureSections().empty());
  EXPECT_TRUE(a.structureKinds().empty());
  EXPECT_TRUE(a.structurePhraseStarts().empty());
  EXPECT_EQ(a.structurePhraseBars(), 0u);
}

// ---- down-mix ---------------------------------------------------------------------------------------

TEST(Downmix, ShortestChannelAndMeanInListOrder) {
  std::vector<float> a(10), b(12);
  for (int i = 0; i < 12; ++i) {
    if (i < 10) a[i] = 0.1f * static_cast<float>(i);
    b[i] = -0.05f * static_cast<float>(i) + 0.3f;
  }
  const std::span<const float> views[2] = {a, b};
  const std::vector<float> mono = downmix(views);
  ASSERT_EQ(mono.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(mono[i], (0.0f + 0.5f * a[i]) + 0.5f * b[i]) << i;

  const std::span<const float> single[1] = {a};
  EXPECT_EQ(downmix(single), a);  // one channel is copied unchanged
}

TEST(Downmix, ChunkedEqualsWholeAndNonFiniteSamplesAreSilence) {
  std::vector<float> a = test::make_track({44100, 0.2, 128, {"A3"}});
  std::vector<float> b(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) b[i] = a[(i * 7) % a.size()] * 0.3f;
  a[5] = std::numeric_limits<float>::quiet_NaN();
  a[6] = std::numeric_limits<float>::infinity();
  b[6] = 0.25f;
  const std::span<const float> views[2] = {a, b};
  const std::vector<float> whole = downmix(views);
  EXPECT_EQ(whole[5], 0.5f * b[5]);
  EXPECT_EQ(whole[6], 0.125f);

  Downmix chunked(2, a.size());
  ASSERT_TRUE(chunked.ok());
  constexpr std::size_t kChunk = 1000;
  for (std::size_t off = 0; off < a.size(); off += kChunk) {
    const std::size_t len = std::min(kChunk, a.size() - off);
    chunked.add(0, off, std::span<const float>(a).subspan(off, len));
    chunked.add(1, off, std::span<const float>(b).subspan(off, len));
  }
  EXPECT_TRUE(std::ranges::equal(chunked.mono(), whole));
}

TEST(Downmix, AnAbsurdLengthIsRefusedAsAnError) {
  Downmix mix(2, std::numeric_limits<std::size_t>::max() / 4);
  EXPECT_FALSE(mix.ok());
  AnalysisResult r = analyze_downmixed(mix, 44100);
  ASSERT_TRUE(std::holds_alternative<const char*>(r));
  EXPECT_STREQ(std::get<const char*>(r), kAnalyzeMemoryError);
}

// ---- peaks and bands --------------------------------------------------------------------------------

TEST(Peaks, ColumnCountsAndRanges) {
  struct Case {
    std::size_t n;
    std::uint32_t rate;
    std::size_t columns;
  };
  for (const Case c : {Case{44100, 44100, 150}, Case{100, 48000, 0}, Case{50, 100, 0},
                       Case{480000, 48000, 1500}}) {
    std::vector<float> x(c.n);
    for (std::size_t i = 0; i < c.n; ++i) x[i] = static_cast<float>(i % 97) / 97.0f - 0.4f;
    const std::vector<float> p = compute_peaks(x, c.rate);
    ASSERT_EQ(p.size(), 2 * c.columns) << c.n << "@" << c.rate;
    if (c.columns == 0) continue;
    const std::size_t per = c.n / c.columns;
    for (std::size_t col = 0; col < c.columns; ++col) {
      const auto begin = x.begin() + static_cast<std::ptrdiff_t>(col * per);
      const auto end = col + 1 == c.columns ? x.end() : begin + static_cast<std::ptrdiff_t>(per);
      EXPECT_EQ(p[2 * col], *std::min_element(begin, end));
      EXPECT_EQ(p[2 * col + 1], *std::max_element(begin, end));
    }
  }
}

TEST(Peaks, ColumnStartingOnNaNFindsItsExtremesAndAllNaNGivesZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> x(600, 0.1f);  // 600 samples at 300 Hz: 300 columns of 2
  x[0] = nan;
  x[1] = -0.2f;
  x[2] = nan;
  x[3] = nan;
  const std::vector<float> p = compute_peaks(x, 300);
  ASSERT_EQ(p.size(), 600u);
  EXPECT_EQ(p[0], -0.2f);
  EXPECT_EQ(p[1], -0.2f);
  EXPECT_EQ(p[2], 0.0f);
  EXPECT_EQ(p[3], 0.0f);
}

TEST(Bands, FrameCountPaddingAndSplitBins) {
  // A second at 44.1 kHz: 44 frames, the last holding 68 samples.
  const double rate = 44100;
  const auto tone = [&](double bin) {
    std::vector<float> x(44100);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * bin * rate / 1024 * i / rate));
    }
    return x;
  };
  struct Case {
    double bin;
    int band;  // 0 low (bins 0-5), 1 mid (6-46), 2 high (47-512)
  };
  for (const Case c : {Case{3, 0}, Case{26, 1}, Case{200, 2}}) {
    const BandFrames f = compute_bands(tone(c.bin), 44100);
    ASSERT_EQ(f.bands.size(), 44u * 3);
    EXPECT_FLOAT_EQ(f.band_interval, 1024.0f / 44100.0f);
    for (std::size_t k = 0; k + 1 < 44; ++k) EXPECT_EQ(f.bands[3 * k + c.band], 1.0f) << c.bin;
  }
  const BandFrames silent = compute_bands(std::vector<float>(44100, 0.0f), 44100);
  for (const float v : silent.bands) EXPECT_EQ(v, 0.0f);
  for (const float v : silent.band_levels) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(compute_bands(std::vector<float>(100, 0.2f), 48000).bands.size(), 3u);
}

// ---- onsets and tempo -------------------------------------------------------------------------------

TEST(Onsets, FrameCountsAtTheEdgeOfOneFrame) {
  for (const auto& [samples, frames] : {std::pair{2047, 0}, {2048, 1}, {2559, 1}, {2560, 2}}) {
    const OnsetEnvelopes e = compute_onset_envelopes(std::vector<float>(samples, 0.1f), 44100);
    EXPECT_EQ(e.combined.size(), static_cast<std::size_t>(frames)) << samples;
    EXPECT_EQ(e.low_band.size(), static_cast<std::size_t>(frames));
    const TempoEstimate t = estimate_track_tempo(e);
    EXPECT_EQ(t.bpm, 120.0f);
    EXPECT_EQ(t.confidence, 0.0f);
  }
}

TEST(Tempo, SilentTrackFallsThroughTheOctaveLoopWithConfidenceZero) {
  // An all-zero envelope: every score is 0, the first lag (about 199 BPM) wins, and the octave loop
  // doubles it once because 0.5 * 0 >= 0. The beat tracker then chains beats one frame shorter
  // than the period (its Gaussian gain per frame is higher there), and the grid fit to them moves
  // the reported tempo by about 1 BPM.
  struct Case {
    std::uint32_t rate;
    float estimate;
    float reported;
  };
  for (const Case c : {Case{44100, 99.38f, 100.32f}, Case{48000, 96.98f, 98.54f}}) {
    const std::vector<float> silence(c.rate * 30, 0.0f);
    const TempoEstimate t = estimate_track_tempo(compute_onset_envelopes(silence, c.rate));
    EXPECT_NEAR(t.bpm, c.estimate, 0.01f) << c.rate;
    EXPECT_EQ(t.confidence, 0.0f);
    const Analysis a = analyze_ok({silence}, c.rate);
    EXPECT_NEAR(a.bpm(), c.reported, 0.01f) << c.rate;
    EXPECT_EQ(a.bpmConfidence(), 0.0f);
  }
}

TEST(Tempo, ThirtySecondsTakesOneEstimateNinetySecondsTakesWindows) {
  const float hop = 512.0f / 44100.0f;
  EXPECT_TRUE(tempo_windows(2580, hop).empty());
  const std::vector<EnvelopeWindow> w = tempo_windows(7748, hop);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].start, 0u);
  EXPECT_EQ(w[1].start, 2583u);
  EXPECT_EQ(w[2].start, 5166u);
  EXPECT_EQ(w[2].length, 2582u);
}

TEST(Tempo, WindowEstimatesFoldToTheMostConfidentOctave) {
  const TempoEstimate windows[] = {{64.0f, 0.9f}, {129.0f, 0.5f}, {130.0f, 0.3f}};
  const TempoEstimate t = median_window_tempo(windows);
  EXPECT_EQ(t.bpm, 64.0f);
  EXPECT_EQ(t.confidence, 0.5f);
  // 128 is not above 2 * 64, so it stays and becomes the weighted median.
  const TempoEstimate stays[] = {{64.0f, 0.3f}, {128.0f, 0.9f}, {128.0f, 0.5f}};
  EXPECT_EQ(median_window_tempo(stays).bpm, 128.0f);
}

TEST(Tempo, PriorFoldAndSalienceRules) {
  EXPECT_EQ(tempo_prior(175.0f), 1.0f);
  EXPECT_EQ(tempo_prior(190.0f), 0.5f);
  EXPECT_EQ(tempo_prior(57.5f), 0.75f);
  EXPECT_EQ(tempo_prior(30.0f), 0.5f);
  EXPECT_EQ(fold_tempo(40.0f, 60.0f, 180.0f), 80.0f);
  EXPECT_EQ(fold_tempo(400.0f, 60.0f, 180.0f), 100.0f);
  EXPECT_EQ(fold_tempo(1e-9f, 60.0f, 180.0f), 256e-9f);  // eight steps at most

  std::vector<float> env(400);
  for (std::size_t i = 0; i < env.size(); ++i) env[i] = i % 40 == 0 ? 1.0f : 0.05f;
  EXPECT_EQ(tempo_salience(env, 20, 26, 107), 0.0f);   // below minLag
  EXPECT_EQ(tempo_salience(env, 120, 26, 107), 0.0f);  // above maxLag
  EXPECT_EQ(tempo_salience(env, 27, 26, 27), 0.0f);    // a baseline of fewer than 4 lags
  EXPECT_GT(tempo_salience(env, 40, 26, 107), 2.4f);
  EXPECT_EQ(autocorrelation(env, 400), 0.0f);
}

TEST(Tempo, RenderedClickTracks) {
  struct Case {
    test::TrackSpec spec;
    float bpm;
  };
  // The exact tempo of a track whose beat period is a whole number of samples.
  const auto exact = [](double rate, double bpm) {
    return static_cast<float>(60.0 * rate / std::floor(60.0 * rate / bpm + 0.5));
  };
  for (const Case& c : {Case{{44100, 30, 90, {"A3"}}, exact(44100, 90)},
                        Case{{44100, 30, 128, {"A3"}}, exact(44100, 128)},
                        Case{{48000, 30, 174, {"A3"}}, exact(48000, 174)},
                        Case{{44100, 90, 128, {"A3"}}, exact(44100, 128)}}) {
    const Analysis a = analyze_ok({test::make_track(c.spec)}, static_cast<std::uint32_t>(c.spec.rate));
    EXPECT_NEAR(a.bpm(), c.bpm, 0.05f) << c.spec.bpm << " for " << c.spec.seconds << " s";
    EXPECT_GT(a.bpmConfidence(), 0.2f);
  }
}

TEST(Tempo, TripletHatsOverQuarterKicksReadAsThreeHalves) {
  // Onsets every third of a beat: the global check finds the two-thirds lag as strong as the beat
  // and takes the faster reading.
  const test::TrackSpec spec{44100, 30, 120, {"A3"}, {"kh"}, true};
  const Analysis a = analyze_ok({test::make_track(spec)}, 44100);
  EXPECT_NEAR(a.bpm(), 180.0f, 0.5f);
}

// ---- beats, grid, downbeats ---------------------------------------------------------------------------

TEST(BeatGrid, GridCoversTheTrackFromItsFirstBeatPeriod) {
  const test::TrackSpec spec{44100, 20, 128, {"A3"}, {"kh"}};
  const Analysis a = analyze_ok({test::make_track(spec)}, 44100);
  const std::vector<float> grid = a.beatGrid();
  ASSERT_GT(grid.size(), 30u);
  const float pb = 60.0f / a.bpm();
  EXPECT_GE(grid.front(), 0.0f);
  EXPECT_LT(grid.front(), pb);
  EXPECT_LT(grid.back(), a.duration());
  // The kicks start every beat at sample 0 of the beat: the grid sits on them.
  for (const float t : grid) {
    const float beats = t / (60.0f / 128.0f);
    EXPECT_NEAR(beats, std::round(beats), 0.08f) << t;
  }
  const std::vector<float> downbeats = a.downbeats();
  ASSERT_FALSE(downbeats.empty());
  for (std::size_t i = 1; i < downbeats.size(); ++i) EXPECT_NEAR(downbeats[i] - downbeats[i - 1], 4 * pb, 1e-3f);
}

TEST(BeatGrid, DegenerateInputs) {
  OnsetEnvelopes e;
  e.hop = 512.0f / 44100.0f;
  e.frame0_time = 1024.0f / 44100.0f;
  e.combined.assign(100, 0.5f);
  e.low_band.assign(100, 0.0f);
  // Fewer than 4 beats: no tempo search, but the phase search lays a grid over the whole track.
  const float beats[] = {0.5f, 1.0f, 1.5f};
  const BeatGrid g = build_beat_grid(beats, e, 120.0f, 2.0f);
  EXPECT_EQ(g.bpm, 120.0f);
  EXPECT_EQ(g.beats.size(), 4u);
  // Three grid beats give no downbeats; equal accumulators start at grid beat 0.
  EXPECT_TRUE(detect_downbeats(std::span<const float>(g.beats).first(3), e).empty());
  const std::vector<float> db = detect_downbeats(g.beats, e);
  ASSERT_EQ(db.size(), 1u);
  EXPECT_EQ(db[0], g.beats[0]);

  const Analysis silent = analyze_ok({std::vector<float>(100, 0.0f)}, 44100);
  EXPECT_TRUE(silent.beatGrid().empty());
}

TEST(BeatGrid, FitsAndLineFitsThatFail) {
  const float t3[] = {0.0f, 0.5f, 1.0f};
  const float w3[] = {1.0f, 1.0f, 1.0f};
  for (const float period : {0.5f, 0.0f, -1.0f}) {
    const GridFit g = fit_beat_grid(std::span<const float>(t3), w3, period);
    EXPECT_EQ(g.residual, 3.4028235e38f);
    EXPECT_EQ(g.period, period);
  }
  const float t4[] = {0.0f, 0.5f, 1.0f, 1.5f};
  const float w4[] = {1.0f, 1.0f, 1.0f, 1.0f};
  EXPECT_EQ(fit_beat_grid(t4, w4, -0.5f).residual, kNoFit);
  const GridFit exact = fit_beat_grid(t4, w4, 0.49f);
  EXPECT_EQ(exact.residual, 0.0f);
  EXPECT_EQ(exact.period, 0.5f);
  EXPECT_EQ(exact.bpm, 120.0f);

  const float x[] = {0.0f, 1.0f, 2.0f, 3.0f};
  const float falling[] = {3.0f, 2.0f, 1.0f, 0.0f};
  const float zero[] = {0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_FALSE(weighted_line_fit(x, falling, w4).has_value());
  EXPECT_FALSE(weighted_line_fit(x, t4, zero).has_value());
  const auto line = weighted_line_fit(x, t4, w4);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->slope, 0.5f);
  EXPECT_EQ(line->intercept, 0.0f);
}

// ---- key --------------------------------------------------------------------------------------------

TEST(Key, MajorAndMinorChords) {
  struct Case {
    std::initializer_list<int> notes;
    const char* key;
    const char* camelot;
  };
  for (const Case& c : {Case{{72, 76, 79}, "C maj", "8B"}, Case{{69, 72, 76}, "A min", "8A"},
                        Case{{79, 83, 86}, "G maj", "9B"}, Case{{74, 77, 81}, "D min", "7A"}}) {
    const KeyEstimate k = detect_key(sines(c.notes, 8, 44100), 44100);
    EXPECT_EQ(k.key, c.key);
    EXPECT_EQ(k.camelot, c.camelot);
    EXPECT_GT(k.confidence, 0.3f);
    EXPECT_LE(k.confidence, 1.0f);
  }
}

TEST(Key, TooShortOrSilentHasNoKey) {
  for (const std::vector<float>& x :
       {sines({72, 76, 79}, 4095.0 / 44100, 44100), std::vector<float>(44100, 0.0f)}) {
    const KeyEstimate k = detect_key(x, 44100);
    EXPECT_EQ(k.key, "?");
    EXPECT_EQ(k.camelot, "?");
    EXPECT_EQ(k.confidence, 0.0f);
  }
  // 4096 samples are two frames (0 and 2048): enough for a key.
  EXPECT_NE(detect_key(sines({72, 76, 79}, 4096.0 / 44100, 44100), 44100).key, "?");
}

// ---- structure --------------------------------------------------------------------------------------

std::vector<float> bar_times(std::size_t bars, float bar_seconds) {
  std::vector<float> db(bars);
  for (std::size_t i = 0; i < bars; ++i) db[i] = bar_seconds * static_cast<float>(i);
  return db;
}

TEST(Structure, NeedsEightDownbeatsAndADuration) {
  const OnsetEnvelopes e;
  const BandFrames b;
  for (const auto& [bars, duration] : {std::pair{7, 20.0f}, {16, 0.0f}}) {
    const StructureResult r = analyze_structure(bar_times(bars, 2.0f), e, b, duration);
    EXPECT_TRUE(r.sections.empty());
    EXPECT_TRUE(r.phrase_starts.empty());
    EXPECT_EQ(r.phrase_bars, 0u);
  }
  // Eight flat bars: one section over the whole track, phrases of 4 from bar 0.
  const StructureResult r = analyze_structure(bar_times(8, 2.0f), e, b, 16.0f);
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].start, 0.0f);
  EXPECT_EQ(r.sections[0].end, 16.0f);
  EXPECT_EQ(r.sections[0].kind, SectionKind::Intro);
  EXPECT_EQ(r.phrase_bars, 4u);
  EXPECT_EQ(r.phrase_starts, (std::vector<float>{0.0f, 8.0f}));
}

TEST(Structure, PhraseChoice) {
  // Eight bars: no offset has three phrase starts, so every score stays -1e9 and the first
  // length wins at offset 0.
  const std::vector<float> eight(8, 1.0f);
  PhraseChoice p = choose_phrase_length(eight);
  EXPECT_EQ(p.length, 4u);
  EXPECT_EQ(p.offset, 0u);
  // Twelve bars with an accent every 4 bars from bar 1.
  std::vector<float> twelve(12, 0.1f);
  for (std::size_t i = 1; i < 12; i += 4) twelve[i] = 1.0f;
  p = choose_phrase_length(twelve);
  EXPECT_EQ(p.length, 4u);
  EXPECT_EQ(p.offset, 1u);
}

BarFeatures flat_bar(float low) {
  BarFeatures f;
  f.low_level = low;
  return f;
}

TEST(Structure, BoundaryPeaksSuppressionAndSnapping) {
  constexpr std::size_t kBars = 32;
  std::vector<BarFeatures> bars(kBars, flat_bar(0.5f));
  ZScores z = zscore_bar_features(bars);
  const BandedSimilarity sim(z, 16);
  StructureParams params;
  params.contrast_filter = false;
  std::vector<float> nov(kBars, 0.0f);
  // Bar 1 is compared only with bars 2 and 3 (bar 0 takes part in no comparison); bars 8 and 11
  // lie 3 apart, within the suppression distance 4 of L = 8; the weaker goes.
  nov[0] = 9.0f;
  nov[1] = 0.9f;
  nov[8] = 1.2f;
  nov[11] = 1.0f;
  nov[24] = 3.0f;
  const PhraseChoice phrase{8, 0};
  const std::vector<std::uint32_t> cuts = find_section_boundaries(nov, bars, sim, phrase, params);
  // Bar 1 snaps to phrase start 0 and disappears; 8 and 24 are phrase starts.
  EXPECT_EQ(cuts, (std::vector<std::uint32_t>{8, 24}));
  // Off the phrase grid a weak candidate moves to the nearest start, the earlier of two.
  nov.assign(kBars, 0.0f);
  nov[12] = 1.0f;
  EXPECT_EQ(find_section_boundaries(nov, bars, sim, phrase, params), (std::vector<std::uint32_t>{8}));
  // A strong one with a bass change keeps its bar.
  bars[13].low_level = 1.0f;
  nov[12] = 2.5f;
  EXPECT_EQ(find_section_boundaries(nov, bars, sim, phrase, params), (std::vector<std::uint32_t>{12}));
}

// ---- labelling ----------------------------------------------------------------------------------------

SectionStats section(std::uint32_t bars, float energy, float low, float low_onset = 0.5f) {
  SectionStats s;
  s.bars = bars;
  s.energy = energy;
  s.head_energy = energy;
  s.means.low_level = low;
  s.means.low_onset_mean = low_onset;
  return s;
}

std::vector<SectionKind> kinds(const std::vector<SectionLabel>& labels) {
  std::vector<SectionKind> out;
  for (const SectionLabel& l : labels) out.push_back(l.kind);
  return out;
}

TEST(Labels, OneAndTwoSections) {
  const StructureParams p;
  SectionStats one = section(16, 1.0f, 0.5f);
  EXPECT_FLOAT_EQ(label_sections(std::vector{one}, 8, p)[0].confidence, 0.6f);
  one.slope = 1.0f;
  const auto rising = label_sections(std::vector{one}, 8, p);
  EXPECT_EQ(rising[0].kind, SectionKind::Intro);
  EXPECT_FLOAT_EQ(rising[0].confidence, 0.9f);

  const auto two = label_sections(std::vector{section(16, 1.0f, 0.5f), section(16, 1.0f, 0.5f)}, 8, p);
  EXPECT_EQ(kinds(two), (std::vector{SectionKind::Intro, SectionKind::Outro}));
}

TEST(Labels, TrimDependsOnThePhraseLength) {
  const StructureParams p;
  const std::vector<SectionStats> s = {section(3, 1.0f, 0.5f), section(16, 1.0f, 0.5f),
                                       section(3, 1.0f, 0.5f)};
  EXPECT_EQ(label_sections(s, 8, p)[0].kind, SectionKind::Trim);
  EXPECT_EQ(label_sections(s, 8, p)[2].kind, SectionKind::Trim);
  EXPECT_EQ(label_sections(s, 4, p)[0].kind, SectionKind::Intro);
  EXPECT_EQ(label_sections(s, 4, p)[2].kind, SectionKind::Outro);
}

TEST(Labels, DropAfterABuildupNeedsMoreThanOnePointTwoTimes) {
  StructureParams p;
  p.extend_outro = false;
  // intro, buildup (rising, next much louder), candidate, outro.
  const auto run = [&](float ratio) {
    std::vector<SectionStats> s = {section(8, 1.0f, 0.5f), section(8, 1.0f, 0.5f),
                                   section(8, ratio, 0.5f), section(8, 1.0f, 0.5f)};
    s[1].slope = 0.2f;
    p.buildup_next_energy_ratio = 1.1f;
    return label_sections(s, 8, p);
  };
  const auto at_1_5 = run(1.5f);
  EXPECT_EQ(at_1_5[1].kind, SectionKind::Buildup);
  EXPECT_EQ(at_1_5[2].kind, SectionKind::Drop);
  EXPECT_NEAR(at_1_5[2].confidence, 0.74f, 1e-6f);
  const auto at_1_2 = run(1.2f);
  EXPECT_EQ(at_1_2[1].kind, SectionKind::Buildup);
  EXPECT_NE(at_1_2[2].kind, SectionKind::Drop);
}

TEST(Labels, LateOutroWalk) {
  // Walking back from the end over outros and short sections, the first section that is neither
  // stops the walk and becomes the outro when loud and 8 to 50 bars long; a tail that already
  // exceeds 12 bars stops the walk on itself (an outro, left alone).
  StructureParams p;
  p.extend_outro = false;
  struct Case {
    std::vector<std::uint32_t> bars;
    std::size_t outro;  // index of the late outro, or 0 for none
  };
  for (const Case& c : {Case{{16, 16, 16, 2}, 2}, Case{{16, 16, 16, 16}, 0},
                        Case{{16, 16, 60, 2}, 0}, Case{{16, 16, 2, 2}, 1}}) {
    std::vector<SectionStats> s;
    for (std::size_t i = 0; i < c.bars.size(); ++i) {
      // Distinct sections (so no cluster or chorus forms) of equal, loud energy.
      SectionStats st = section(c.bars[i], 1.0f, 0.5f);
      st.z_means[i % 6] = 1.0f;
      s.push_back(st);
    }
    const auto labels = label_sections(s, 8, p);
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      EXPECT_EQ(labels[i].kind == SectionKind::Outro, i == c.outro) << i << " of case " << c.outro;
    }
  }
}

TEST(Labels, DropGroupChorusGroupAndTheSectionBetweenDrops) {
  // Two groups repeat: the loud bass-heavy one becomes the drops, the other the choruses; the
  // chorus between the two drops is too quiet to be a drop and becomes a breakdown.
  StructureParams p;
  p.extend_outro = false;
  p.late_outro = false;
  std::vector<SectionStats> s;
  const float energies[] = {0.6f, 1.0f, 2.0f, 1.0f, 2.0f, 0.6f};
  for (int i = 0; i < 6; ++i) {
    SectionStats st = section(16, energies[i], energies[i] > 1.5f ? 1.0f : 0.4f);
    st.z_means = energies[i] > 1.5f ? std::array<float, 6>{1, 1, 1, 0, 0, 0}
                                    : std::array<float, 6>{0, 0, 0, 1, 1, 1};
    s.push_back(st);
  }
  const auto labels = label_sections(s, 8, p);
  EXPECT_EQ(kinds(labels), (std::vector{SectionKind::Intro, SectionKind::Chorus, SectionKind::Drop,
                                        SectionKind::Breakdown, SectionKind::Drop, SectionKind::Outro}));
}

// ---- whole analysis -------------------------------------------------------------------------------

TEST(Analysis, SectionsAndKindsDescribeTheSameSections) {
  for (const auto& [name, spec] : test::fixture_tracks()) {
    const auto ch = test::stereo_channels(spec);
    const Analysis a = analyze_ok({ch[0], ch[1]}, static_cast<std::uint32_t>(spec.rate));
    EXPECT_EQ(a.structureSections().size(), 3 * a.structureKinds().size()) << name;
    const auto sections = a.structureSections();
    ASSERT_FALSE(sections.empty()) << name;
    EXPECT_EQ(sections.front(), 0.0f);
    EXPECT_EQ(sections[sections.size() - 2], a.duration());
    for (std::size_t i = 3; i < sections.size(); i += 3) EXPECT_EQ(sections[i], sections[i - 2]);
  }
}

}  // namespace
}  // namespace sonalith
