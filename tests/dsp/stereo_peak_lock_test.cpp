#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "alloc_counter.h"
#include "signals.h"
#include "sonalith/vocoder.h"

namespace {

using sonalith::ChannelReader;
using sonalith::Loop;
using sonalith::StereoPeakLockStream;
using Kind = StereoPeakLockStream::FrameKind;
namespace sig = sonalith::test;

struct Stereo {
  std::vector<float> left, right;
};

Stereo render(StereoPeakLockStream& stream, const std::vector<std::vector<float>>& channels,
              std::size_t total, std::size_t block, const std::optional<Loop>& loop = {}) {
  std::vector<std::span<const float>> spans(channels.begin(), channels.end());
  Stereo out{std::vector<float>(total), std::vector<float>(total)};
  for (std::size_t done = 0; done < total; done += block) {
    stream.process(spans, loop, out.left.data(), out.right.data(), done,
                   std::min(block, total - done));
  }
  return out;
}

bool all_finite(const std::vector<float>& x) {
  return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

TEST(StereoPeakLockStream, CreateReportsRatioAndPitchAndClampsThem) {
  struct Case {
    double rate, pitch;
    float ratio, stream_pitch;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case c : {Case{1.25, 1.0, 0.8f, 1.0f}, Case{0.0, 1.0, 1000.0f, 1.0f},
                       Case{nan, 1.0, 1000.0f, 1.0f}, Case{-2.0, 1.0, 1000.0f, 1.0f},
                       Case{1.0, -1.0, 1.0f, 1.0f}, Case{1.0, 0.0, 1.0f, 1.0f},
                       Case{1.0, 1.5, 1.0f, 1.5f}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.pitch);
    auto made = StereoPeakLockStream::create(48000.0, c.rate, c.pitch, -7.0);
    EXPECT_EQ(made.ratio, c.ratio);
    EXPECT_EQ(made.pitch, static_cast<float>(c.pitch));
    EXPECT_EQ(made.stream->left().ratio(), c.ratio);
    EXPECT_EQ(made.stream->right().ratio(), c.ratio);
    EXPECT_EQ(made.stream->left().pitch(), c.stream_pitch);
    EXPECT_EQ(made.stream->content_pos(), 0.0);
    EXPECT_TRUE(made.stream->chain_broken());
  }
}

TEST(StereoPeakLockStream, RadiusBandsFollowTheSampleRate) {
  struct Case {
    double sample_rate;
    std::size_t k700, k1600, k4800;
  };
  for (const Case c : {Case{48000.0, 30, 68, 205}, Case{44100.0, 33, 74, 223}}) {
    SCOPED_TRACE(c.sample_rate);
    auto stream = StereoPeakLockStream::create(c.sample_rate, 1.25, 1.0, 0.0).stream;
    const auto radius = stream->radius();
    ASSERT_EQ(radius.size(), 1025u);
    for (std::size_t k = 0; k < radius.size(); ++k) {
      const int expected = k < c.k700 ? 1 : k < c.k1600 ? 2 : k < c.k4800 ? 3 : 4;
      ASSERT_EQ(radius[k], expected) << k;
    }
  }
}

TEST(StereoPeakLockStream, BetaRisesLinearlyToTenKilohertz) {
  auto unity = StereoPeakLockStream::create(48000.0, 1.0, 1.5, 0.0).stream;
  for (double b : unity->beta()) ASSERT_EQ(b, 1.0);

  auto faster = StereoPeakLockStream::create(48000.0, 1.25, 1.0, 0.0).stream;
  const double b = (2.0 + double(0.8f)) / 3.0;
  EXPECT_NEAR(b, 0.933333, 1e-6);
  const auto beta = faster->beta();
  EXPECT_EQ(beta[0], 1.0);
  EXPECT_NEAR(beta[213], 1.0 + (b - 1.0) * 213 * 48000.0 / 2048.0 / 10000.0, 1e-12);
  EXPECT_NEAR(beta[426], 1.0 + (b - 1.0) * 0.9984375, 1e-12);  // 9984.375 Hz
  EXPECT_EQ(beta[427], b);                                     // 10007.8 Hz
  EXPECT_EQ(beta[1024], b);
  for (std::size_t k = 1; k < beta.size(); ++k) ASSERT_LE(beta[k], beta[k - 1]) << k;

  // set_ratio rebuilds the table from the new ratio.
  faster->set_ratio(1.0f);
  for (double v : faster->beta()) ASSERT_EQ(v, 1.0);
}

TEST(StereoPeakLockStream, BinsLockToTheNearestPeakWithinTheirRadius) {
  auto stream = StereoPeakLockStream::create(48000.0, 1.25, 1.0, 0.0).stream;
  std::vector<double> mag(1025, 1.0);
  mag[0] = 9.0;                   // k < p: never a peak
  mag[10] = mag[14] = 5.0;        // radius-1 band
  mag[40] = mag[44] = 5.0;        // radius-2 band
  mag[300] = mag[308] = 5.0;      // radius-4 band
  mag[500] = mag[501] = 5.0;      // plateau: no strict peak
  mag[1021] = mag[1024] = 9.0;    // k >= half - p: never a peak of radius p
  stream->find_peaks(mag);

  EXPECT_EQ(stream->is_max(1)[0], 0);
  EXPECT_EQ(stream->is_max(1)[10], 1);
  EXPECT_EQ(stream->is_max(4)[300], 1);
  EXPECT_EQ(stream->is_max(4)[500], 0);
  EXPECT_EQ(stream->is_max(4)[501], 0);
  EXPECT_EQ(stream->is_max(1)[1021], 1);
  EXPECT_EQ(stream->is_max(4)[1021], 0);
  EXPECT_EQ(stream->is_max(1)[1024], 0);

  struct Case {
    std::size_t bin, peak;
  };
  const auto peak = stream->peak_index();
  for (const Case c : {Case{0, 0}, Case{9, 10}, Case{10, 10}, Case{11, 10}, Case{12, 12},
                       Case{13, 14}, Case{42, 40}, Case{43, 44}, Case{38, 40}, Case{37, 37}, Case{15, 14}, Case{20, 20}, Case{296, 300}, Case{304, 300},
                       Case{305, 308}, Case{312, 308}, Case{313, 313}, Case{500, 500},
                       Case{1024, 1024}}) {
    EXPECT_EQ(peak[c.bin], c.peak) << "bin " << c.bin;
  }
}

// Over noise, with its plateaus and its peaks at equal distance on both sides, every bin locks to
// what a search outwards from it finds: the nearest peak of its radius's table within its reach
// (the radius, or the stretch's floor when that is larger; the lower one on equal distance), else
// itself. The floor comes from the stream's last frame: none yet (1), then rates 1.25, 2 and 4.
TEST(StereoPeakLockStream, NoiseBinsLockAsAnOutwardSearchFindsTheirPeaks) {
  struct Case {
    double rate;
    std::size_t floor;
  };
  const std::vector<std::vector<float>> channels{sig::music_like(20000, 48000.0, 1),
                                                 sig::music_like(20000, 48000.0, 2)};
  for (const Case c : {Case{0.0, 1}, Case{1.25, 2}, Case{2.0, 3}, Case{4.0, 4}}) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate);
    auto stream = StereoPeakLockStream::create(48000.0, c.rate > 0.0 ? c.rate : 1.25, 1.0, 0.0).stream;
    if (c.rate > 0.0) render(*stream, channels, 2048, 256);
    std::uint32_t seed = 7;
    std::vector<double> mag(stream->radius().size());
    for (double& m : mag) {
      seed = seed * 1103515245u + 12345u;
      m = static_cast<double>((seed >> 16) % 6);  // few levels: plateaus and ties
    }
    stream->find_peaks(mag);
    const auto radius = stream->radius();
    const auto peak = stream->peak_index();
    for (std::size_t k = 0; k < mag.size(); ++k) {
      const auto table = stream->is_max(radius[k]);
      const std::size_t reach = std::max<std::size_t>(radius[k], c.floor);
      std::size_t expected = k;
      for (std::size_t j = 0; j <= reach; ++j) {
        if (j <= k && table[k - j]) {
          expected = k - j;
          break;
        }
        if (k + j < mag.size() && table[k + j]) {
          expected = k + j;
          break;
        }
      }
      ASSERT_EQ(peak[k], expected) << "bin " << k;
    }
  }
}

TEST(StereoPeakLockStream, UnityPassesBothChannelsThrough) {
  const std::vector<std::vector<float>> channels{sig::music_like(40000, 48000.0, 1),
                                                 sig::music_like(40000, 48000.0, 2)};
  auto stream = StereoPeakLockStream::create(48000.0, 1.0, 1.0, 3000.0).stream;
  const auto out = render(*stream, channels, 12000, 256);
  // Same bounds as the one-channel unity case: window-tail rounding at the start, then tight.
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& o = c == 0 ? out.left : out.right;
    double head = 0.0, rest = 0.0;
    for (std::size_t i = 4; i < o.size(); ++i) {
      const double e = std::fabs(double(o[i]) - channels[c][3000 + i]);
      (i < 64 ? head : rest) = std::max(i < 64 ? head : rest, e);
    }
    EXPECT_LT(head, 2e-3) << c;
    EXPECT_LT(rest, 5e-5) << c;
  }
  EXPECT_EQ(stream->last_frame_kind(), Kind::kPassThrough);
  EXPECT_TRUE(stream->chain_broken());  // unity frames leave the anchor alone
}

TEST(StereoPeakLockStream, MonoSourceGivesIdenticalChannels) {
  const std::vector<std::vector<float>> mono{sig::music_like(100000)};
  for (double rate : {1.25, 0.8}) {
    auto stream = StereoPeakLockStream::create(48000.0, rate, 1.1224620, 1000.0).stream;
    const auto out = render(*stream, mono, 30000, 300, Loop{5000.0, 25000.0});
    EXPECT_EQ(0, std::memcmp(out.left.data(), out.right.data(), out.left.size() * sizeof(float)));
    EXPECT_TRUE(all_finite(out.left));
  }
}

TEST(StereoPeakLockStream, OutputsFromTheOffsetOn) {
  const std::vector<std::vector<float>> channels{sig::music_like(20000)};
  std::vector<std::span<const float>> spans(channels.begin(), channels.end());
  auto stream = StereoPeakLockStream::create(48000.0, 1.25, 1.0, 0.0).stream;
  std::vector<float> left(300, 7.0f), right(300, 7.0f);
  stream->process(spans, std::nullopt, left.data(), right.data(), 100, 150);
  for (std::size_t i : {0u, 99u, 250u, 299u}) {
    EXPECT_EQ(left[i], 7.0f) << i;
    EXPECT_EQ(right[i], 7.0f) << i;
  }
  EXPECT_NE(left[100], 7.0f);
  EXPECT_DOUBLE_EQ(stream->content_pos(), 150.0 / double(0.8f));
  stream->process(spans, std::nullopt, left.data(), right.data(), 0, 0);
  EXPECT_DOUBLE_EQ(stream->content_pos(), 150.0 / double(0.8f));
}

// With the tempo unchanged (beta 1 everywhere) a key shift keeps the phase relation between the
// channels: both are synthesized from the one mono anchor.
TEST(StereoPeakLockStream, KeyShiftKeepsTheStereoPhaseRelation) {
  const double f = 384.0 / 2048.0;  // 9 kHz at 48 kHz, on a bin centre
  for (double offset : {sig::kPi / 2, 0.5, -1.0}) {
    const std::vector<std::vector<float>> channels{sig::sine(300000, f, 0.0),
                                                   sig::sine(300000, f, offset)};
    for (double pitch : {1.25, 0.8}) {
      SCOPED_TRACE(testing::Message() << offset << " " << pitch);
      auto stream = StereoPeakLockStream::create(48000.0, 1.0, pitch, 0.0).stream;
      const auto out = render(*stream, channels, 48000, 512);
      const auto l = sig::measure_tone(out.left, 10000, 32768, f * pitch);
      const auto r = sig::measure_tone(out.right, 10000, 32768, f * pitch);
      double diff = r.phase - l.phase;
      diff -= 2 * sig::kPi * std::round(diff / (2 * sig::kPi));
      EXPECT_NEAR(diff, offset, 1e-3);
      EXPECT_NEAR(l.amplitude, 0.5, 0.01);
      EXPECT_NEAR(r.amplitude, 0.5, 0.01);
    }
  }
}

TEST(StereoPeakLockStream, KeyLockKeepsThePitchAtAnotherTempo) {
  const double f = 440.0 / 48000.0;
  const std::vector<std::vector<float>> channels{sig::sine(300000, f)};
  struct Case {
    double rate, pitch;
  };
  for (const Case c : {Case{1.25, 1.0}, Case{0.8, 1.0}, Case{1.0, 1.1224620}, Case{1.2, 0.8909}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.pitch);
    auto made = StereoPeakLockStream::create(48000.0, c.rate, c.pitch, 2000.0);
    const auto out = render(*made.stream, channels, 48000, 480);
    EXPECT_NEAR(sig::zero_crossing_frequency(out.left, 8000, 48000) / (f * c.pitch), 1.0, 0.002);
    EXPECT_NEAR(made.stream->content_pos(), 2000.0 + 48000.0 / double(made.ratio),
                48000.0 * 1.25 * 2e-7);
  }
}

// A quiet chord with clicks on it: the fixture of the timing tests.
std::vector<float> clicks_on_a_chord(std::size_t n, std::span<const std::size_t> clicks) {
  std::vector<float> content(n);
  for (std::size_t i = 0; i < n; ++i)
    content[i] = static_cast<float>(0.05 * std::sin(2 * sig::kPi * 220.0 * i / 48000.0) +
                                    0.05 * std::sin(2 * sig::kPi * 330.0 * i / 48000.0));
  for (std::size_t c : clicks) content[c] += 0.8f;
  return content;
}

// Renders key-locked in 128-frame blocks and records the content position of every output sample
// from content_pos() (the block's start plus 1/ratio per sample).
struct Timed {
  std::vector<float> out;
  std::vector<double> pos;
};
Timed render_timed(StereoPeakLockStream& stream, float ratio, const std::vector<float>& content,
                   std::size_t total) {
  Timed t{std::vector<float>(total), std::vector<double>(total)};
  std::vector<float> right(total);
  const std::vector<std::span<const float>> spans{content};
  for (std::size_t done = 0; done < total; done += 128) {
    const std::size_t b = std::min<std::size_t>(128, total - done);
    const double at = stream.content_pos();
    for (std::size_t i = 0; i < b; ++i) t.pos[done + i] = at + static_cast<double>(i) / double(ratio);
    stream.process(spans, {}, t.out.data(), right.data(), done, b);
  }
  return t;
}

std::size_t output_index_of(const Timed& t, double content) {
  return static_cast<std::size_t>(std::lower_bound(t.pos.begin(), t.pos.end(), content) - t.pos.begin());
}

struct Stretch {
  double rate, pitch;
};
// Tempo 0.5 to 2 and -12 to +12 semitones, and a mixed case.
constexpr Stretch kStretches[] = {{0.5, 1.0}, {0.8, 1.0}, {1.25, 1.0}, {2.0, 1.0},
                                  {1.0, 0.5}, {1.0, 2.0}, {1.0, 1.5}, {1.1, 1.122462}};

// Clicks every quarter second, played key-locked: each click must sound where the stream says the
// content is (content_pos), at every stretch, onset frames included. The click is found as the
// energy centroid of the output's first difference within 25 ms of its expected time.
TEST(StereoPeakLockStream, ClicksSoundWhereTheContentPositionSaysTheyAre) {
  const double sr = 48000.0;
  const std::size_t n = 48000 * 6, every = 12000;
  std::vector<std::size_t> at;
  for (std::size_t c = every; c < n; c += every) at.push_back(c);
  const auto content = clicks_on_a_chord(n, at);
  for (const auto& c : kStretches) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " pitch " << c.pitch);
    auto made = StereoPeakLockStream::create(sr, c.rate, c.pitch, 0.0);
    const auto t = render_timed(*made.stream, made.ratio, content,
                                static_cast<std::size_t>(static_cast<double>(n - 2 * every) / c.rate));
    double worst = 0;
    for (std::size_t click = 2 * every; click + every < n - 2 * every; click += every) {
      const std::size_t expect = output_index_of(t, double(click));
      const std::size_t reach = 1200;
      double e = 0, et = 0;
      for (std::size_t i = expect - reach; i < expect + reach; ++i) {
        const double d = t.out[i] - t.out[i - 1];
        e += d * d;
        et += d * d * static_cast<double>(i);
      }
      worst = std::max(worst, std::fabs(et / e - static_cast<double>(expect)) / sr * 1000.0);
    }
    // Untouched onset frames off the transient's line put clicks up to 4 ms off (more at pitch 2,
    // where a click between two read positions of y folded away); on the line, within 0.1.
    EXPECT_LT(worst, 1.0) << "ms";
  }
}

// A cue a little before a beat: after the seek the click sounds where content_pos has it, at full
// level. (The first frames cannot detect onsets; aligned on their centres they put a click near
// the start half a window off, or outside what they play.)
TEST(StereoPeakLockStream, AClickJustAfterASeekSoundsOnTime) {
  const std::size_t click = 60000;
  const std::size_t clicks[] = {click};
  const auto content = clicks_on_a_chord(48000 * 3, clicks);
  for (const auto& c : kStretches) {
    for (double lead_ms : {1.0, 5.0, 20.0}) {
      SCOPED_TRACE(testing::Message() << "rate " << c.rate << " pitch " << c.pitch << ", cue "
                                      << lead_ms << " ms before");
      auto made = StereoPeakLockStream::create(48000.0, c.rate, c.pitch, 0.0);
      made.stream->seek(static_cast<float>(static_cast<double>(click) - lead_ms * 48.0));
      const auto t = render_timed(*made.stream, made.ratio, content, 128 * 100);
      const std::size_t expect = output_index_of(t, double(click));
      float peak = 0.0f;
      std::size_t peak_at = 0;
      for (std::size_t i = 1; i < expect + 2400; ++i) {
        const float d = std::fabs(t.out[i] - t.out[i - 1]);
        if (d > peak) peak = d, peak_at = i;
      }
      EXPECT_NEAR(static_cast<double>(peak_at), static_cast<double>(expect), 48.0);  // 1 ms
      // Above pitch 1 the click is band-limited to what the faster read keeps.
      EXPECT_GT(peak, c.pitch > 1.0 ? 0.3f : 0.5f);
    }
  }
}

// Content that cancels in the mono mix keeps its level on both sides: tones with L = -R, and a
// 1 kHz tone whose right channel is the left one 0.5 ms later (half a period: the same thing).
TEST(StereoPeakLockStream, OutOfPhaseStereoKeepsItsLevel) {
  const double sr = 48000.0;
  const std::size_t n = 200000;
  struct Fixture {
    const char* name;
    double hz;
    std::size_t delay;  // samples the right channel lags; 0 is R = -L
  } fixtures[] = {{"anti-phase 440 Hz", 440.0, 0}, {"anti-phase 2 kHz", 2000.0, 0}, {"1 kHz delayed 0.5 ms", 1000.0, 24}};
  struct Case {
    double rate, pitch;
  } cases[] = {{1.25, 1.0}, {0.8, 1.0}, {1.0, 1.1224620}};
  for (const auto& f : fixtures) {
    const auto left = sig::sine(n, f.hz / sr);
    std::vector<float> right(n);
    for (std::size_t i = 0; i < n; ++i)
      right[i] = f.delay ? (i >= f.delay ? left[i - f.delay] : 0.0f) : -left[i];
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << f.name << ", rate " << c.rate << " pitch " << c.pitch);
      auto made = StereoPeakLockStream::create(sr, c.rate, c.pitch, 4000.0);
      const auto out = render(*made.stream, {left, right}, 48000, 256);
      const double hz = f.hz * c.pitch / sr;
      for (const auto* side : {&out.left, &out.right}) {
        const auto tone = sig::measure_tone(*side, 12000, 24000, hz);
        EXPECT_NEAR(20 * std::log10(tone.amplitude / 0.5), 0.0, 1.0);
      }
    }
  }
}

// Low tones at s = 0.5 (tempo 2 or an octave down): the analysis stride is half a window, so a
// bin's own walk is a cycle off beyond one bin from its partial; locked to the partial's peak they
// stay clean (25 dB before, when only the nearest bins were locked and beta bent the lobes).
TEST(StereoPeakLockStream, LowTonesStayCleanAtHalfTheStretch) {
  const double sr = 48000.0;
  struct Case {
    double rate, pitch;
  } cases[] = {{2.0, 1.0}, {1.0, 0.5}};
  for (const auto& c : cases) {
    for (double hz : {55.0, 110.0, 220.0, 440.0, 1000.0}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz, rate " << c.rate << " pitch " << c.pitch);
      const std::vector<std::vector<float>> channels{sig::sine(200000, hz / sr)};
      auto made = StereoPeakLockStream::create(sr, c.rate, c.pitch, 0.0);
      const auto out = render(*made.stream, channels, 72000, 128);
      EXPECT_GT(sig::tone_snr_db(out.left, 24000, 48000, hz * c.pitch / sr), 40.0);
    }
  }
}

// Close tones in different channels (440 Hz left, 452 Hz right: half a bin apart, one peak in the
// mono mix) keep their own pitch and level on each side.
TEST(StereoPeakLockStream, CloseTonesInDifferentChannelsKeepTheirPitch) {
  const double sr = 48000.0;
  const std::vector<std::vector<float>> channels{sig::sine(300000, 440.0 / sr), sig::sine(300000, 452.0 / sr)};
  for (const auto& c : kStretches) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " pitch " << c.pitch);
    auto made = StereoPeakLockStream::create(sr, c.rate, c.pitch, 0.0);
    const auto out = render(*made.stream, channels, 72000, 128);
    const std::pair<const std::vector<float>*, double> sides[] = {{&out.left, 440.0}, {&out.right, 452.0}};
    for (const auto& [side, hz] : sides) {
      const double expect = hz * c.pitch / sr;
      const double f = sig::refined_frequency(*side, 24000, 48000, expect);
      EXPECT_NEAR(1200.0 * std::log2(f / expect), 0.0, 1.0) << hz << " Hz, cents";
      const double level = sig::measure_tone(*side, 24000, 48000, expect).amplitude;
      EXPECT_NEAR(20.0 * std::log10(level / 0.5), 0.0, 1.0) << hz << " Hz, dB";
    }
  }
}

// One NaN and one Inf in the content are heard as a dropout of one sample, not as a stream that is
// non-finite from then on.
TEST(StereoPeakLockStream, ANonFiniteSampleDoesNotPoisonTheStream) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    std::vector<float> content = sig::music_like(96000);
    content[20000] = bad;
    auto made = StereoPeakLockStream::create(48000.0, 1.1, 1.05, 0.0);
    const auto out = render(*made.stream, {content, content}, 60000, 256);
    EXPECT_TRUE(all_finite(out.left));
    EXPECT_TRUE(all_finite(out.right));
  }
}

// Frame by frame, with the readers the process step would use.
struct Timeline {
  std::vector<Kind> kinds;
  std::vector<std::size_t> amnesty;
};
Timeline run_frames(StereoPeakLockStream& stream, const std::vector<float>& content,
                    std::size_t frames) {
  const ChannelReader reader(content);
  Timeline t;
  for (std::size_t i = 0; i < frames; ++i) {
    stream.step_frame(stream.left().frame(), reader, reader);
    t.kinds.push_back(stream.last_frame_kind());
    t.amnesty.push_back(stream.amnesty());
  }
  return t;
}

TEST(StereoPeakLockStream, OnsetTimelineOfAClickAfterSilence) {
  // At ratio 0.8 frame m starts at content sample 640 m. A click at 640 * 7 + 1900 sits in the
  // tail of frame 7's window and near the middle of frame 8's, so its power jumps at frame 8.
  std::vector<float> content(40000, 0.0f);
  content[640 * 7 + 1900] = 1.0f;
  auto stream = StereoPeakLockStream::create(48000.0, 1.25, 1.0, 0.0).stream;
  const auto t = run_frames(*stream, content, 20);
  EXPECT_EQ(t.kinds[0], Kind::kDirect);  // first frame after a seek
  for (std::size_t m = 1; m < 8; ++m) EXPECT_EQ(t.kinds[m], Kind::kLocked) << m;
  EXPECT_EQ(t.kinds[8], Kind::kOnset);  // passed through
  EXPECT_EQ(t.amnesty[8], 4u);
  // Then untouched frames on the click's line while they span its y-position or read it, then the
  // anchor restarts; none of them counts the amnesty down.
  std::size_t m = 9;
  for (; t.kinds[m] == Kind::kOnsetLine; ++m) EXPECT_EQ(t.amnesty[m], 4u) << m;
  EXPECT_EQ(m, 10u);  // frame 9 spans the click (y 5104 - 9 * 512 = 496); frame 10 neither
  EXPECT_EQ(t.kinds[m], Kind::kDirect);
  EXPECT_EQ(t.amnesty[m], 4u);
  const std::size_t counted[] = {3, 2, 1, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.kinds[m + 1 + i], Kind::kLocked) << m + 1 + i;
    EXPECT_EQ(t.amnesty[m + 1 + i], counted[i]) << m + 1 + i;  // detection possible again after
  }
  EXPECT_FALSE(stream->chain_broken());

  // A seek clears the onset state and breaks the chain again.
  stream->seek(0.0f);
  EXPECT_TRUE(stream->chain_broken());
  EXPECT_EQ(stream->amnesty(), 0u);
  EXPECT_EQ(run_frames(*stream, content, 1).kinds[0], Kind::kDirect);
}

TEST(StereoPeakLockStream, NoOnsetDuringWarmUp) {
  // The same jump at frame 2: too early after the seek to count as an onset.
  std::vector<float> content(40000, 0.0f);
  content[640 * 1 + 1900] = 1.0f;
  auto stream = StereoPeakLockStream::create(48000.0, 1.25, 1.0, 0.0).stream;
  const auto t = run_frames(*stream, content, 12);
  EXPECT_EQ(std::count(t.kinds.begin(), t.kinds.end(), Kind::kOnset), 0);
  // The warm-up frames follow the click's line instead (found when the first frame is made).
  EXPECT_EQ(t.kinds[0], Kind::kOnsetLine);
  EXPECT_GE(std::count(t.kinds.begin(), t.kinds.end(), Kind::kOnsetLine), 2);
  // Silence holds nothing to follow: the first frame restarts the anchor.
  std::vector<float> quiet(40000, 0.0f);
  stream->seek(0.0f);
  EXPECT_EQ(run_frames(*stream, quiet, 1).kinds[0], Kind::kDirect);
}

// A zero content stride must not make the anchor walk (or the channels) infinite.
TEST(StereoPeakLockStream, ZeroStrideKeepsTheOutputFinite) {
  const std::vector<std::vector<float>> channels{sig::music_like(100000, 48000.0, 1),
                                                 sig::music_like(100000, 48000.0, 2)};
  {
    SCOPED_TRACE("rate 0: ratio 1000");
    auto stream = StereoPeakLockStream::create(48000.0, 0.0, 1.0, 20000.0).stream;
    const auto out = render(*stream, channels, 20000, 256);
    EXPECT_TRUE(all_finite(out.left));
    EXPECT_TRUE(all_finite(out.right));
    EXPECT_TRUE(std::any_of(out.left.begin(), out.left.end(), [](float v) { return v != 0; }));
  }
  {
    SCOPED_TRACE("backward soft seek of one hop's worth of content");
    auto stream = StereoPeakLockStream::create(48000.0, 0.5, 1.0, 20000.0).stream;  // hop/s = 256
    render(*stream, channels, 2560, 256);
    ASSERT_EQ(stream->last_frame_kind(), Kind::kLocked);
    stream->soft_seek(static_cast<float>(stream->content_pos() - 256.0));
    std::vector<std::span<const float>> spans(channels.begin(), channels.end());
    std::vector<float> left(256), right(256);
    bool saw_zero_stride = false;
    for (int block = 0; block < 20; ++block) {
      const auto frame = stream->left().frame();
      stream->process(spans, std::nullopt, left.data(), right.data(), 0, 256);
      if (stream->left().frame() == frame + 1 && stream->left().du() == 0.0) {
        saw_zero_stride = true;
        EXPECT_EQ(stream->last_frame_kind(), Kind::kDirect);
      }
      ASSERT_TRUE(all_finite(left)) << block;
      ASSERT_TRUE(all_finite(right)) << block;
    }
    EXPECT_TRUE(saw_zero_stride);
  }
}

// A block that synthesizes no frame analyses the next one ahead. Where the content of that window
// changes before the frame is due (a loop set, a chunk arriving), the frame is analysed again: the
// output is the one of a stream that read the new content all along.
TEST(StereoPeakLockStream, AFrameAnalysedAheadIsAnalysedAgainWhenItsContentChanges) {
  const std::vector<float> left = sig::sine(200000, 440.0 / 48000.0, 0.0, 0.4),
                           right = sig::sine(200000, 660.0 / 48000.0, 1.0, 0.3);
  constexpr std::size_t kBlock = 128;
  std::vector<float> l(kBlock), r(kBlock);
  // Where the first block past 20,000 content samples that synthesizes no frame reads ahead.
  sonalith::ReadSpan ahead{};
  std::size_t at = 0;
  {
    auto probe = StereoPeakLockStream::create(48000.0, 1.25, 1.12246, 0.0).stream;
    for (; at < 2000; ++at) {
      const sonalith::ReadSpan span = probe->read_span(kBlock);
      const std::uint64_t before = probe->left().frame();
      probe->process(ChannelReader(left), ChannelReader(right), l.data(), r.data(), kBlock);
      if (probe->left().frame() == before && span.end > span.first && span.first > 20000) {
        ahead = span;
        break;
      }
    }
    ASSERT_GT(ahead.end, ahead.first);
  }
  // The last 64 samples of that window change; no earlier block read them.
  std::vector<float> changed_left = left, changed_right = right;
  for (std::int64_t i = ahead.end - 64; i < ahead.end; ++i) {
    changed_left[static_cast<std::size_t>(i)] = 0.9f;
    changed_right[static_cast<std::size_t>(i)] *= -1.0f;
  }
  auto switched = StereoPeakLockStream::create(48000.0, 1.25, 1.12246, 0.0).stream;
  auto reference = StereoPeakLockStream::create(48000.0, 1.25, 1.12246, 0.0).stream;
  std::vector<float> rl(kBlock), rr(kBlock);
  for (std::size_t b = 0; b < at + 200; ++b) {
    const bool before_change = b <= at;
    switched->process(ChannelReader(before_change ? left : changed_left),
                      ChannelReader(before_change ? right : changed_right), l.data(), r.data(), kBlock);
    reference->process(ChannelReader(changed_left), ChannelReader(changed_right), rl.data(), rr.data(), kBlock);
    ASSERT_TRUE(std::equal(l.begin(), l.end(), rl.begin())) << "block " << b;
    ASSERT_TRUE(std::equal(r.begin(), r.end(), rr.begin())) << "block " << b;
  }
  // Every frame but the changed one came from an analysis taken ahead.
  EXPECT_GT(reference->frames_analysed_ahead(), reference->left().frame() / 2);
  EXPECT_EQ(switched->frames_analysed_ahead() + 1, reference->frames_analysed_ahead());
}

TEST(StereoPeakLockStream, ProcessAllocatesNothing) {
  const std::vector<std::vector<float>> stereo{sig::music_like(100000, 48000.0, 1),
                                               sig::music_like(100000, 48000.0, 2)};
  const std::vector<std::vector<float>> mono{stereo[0]};
  std::vector<std::span<const float>> two(stereo.begin(), stereo.end());
  std::vector<std::span<const float>> one(mono.begin(), mono.end());
  auto stream = StereoPeakLockStream::create(44100.0, 1.2, 0.9, 500.0).stream;
  std::vector<float> left(1024), right(1024);
  const std::optional<Loop> loop = Loop{3000.5, 40000.25};
  morva::test::AllocationCounter counter;
  for (int block = 0; block < 60; ++block) {
    const auto& channels = block % 2 ? two : one;
    stream->process(channels, block < 30 ? std::nullopt : loop, left.data(), right.data(), 7,
                    200 + 11 * block);
    if (block == 10) stream->set_ratio(0.75f);
    if (block == 20) stream->set_pitch(1.3f);
    if (block == 30) stream->soft_seek(9000.0f);
    if (block == 40) stream->seek(700.0f);
    if (block == 50) stream->set_ratio(1.0f / 1.3f);  // near unity pass-through path
  }
  EXPECT_EQ(counter.allocations(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

}  // namespace
