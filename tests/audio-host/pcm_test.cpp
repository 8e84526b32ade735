// The band-limited resampler, the decoded-buffer cache and filling waiting sources.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "audio/host/pcm_cache.h"

using namespace morva::audio;
using namespace morva::audio::host;

namespace {

std::shared_ptr<const DecodedPcm> pcm_of(std::vector<std::vector<float>> ch, double rate) {
  auto p = std::make_shared<DecodedPcm>();
  p->channels = std::move(ch);
  p->sample_rate = rate;
  return p;
}

TEST(Resampler, LengthsAndRates) {
  struct Case {
    const char* name;
    std::size_t frames;
    double from, to;
    std::size_t out_frames;
    double out_rate;
  } cases[] = {
      {"44.1 to 48 kHz", 44100, 44100, 48000, 48000, 48000},
      {"odd length rounds half away", 147, 44100, 48000, 160, 48000},  // 147 × 48000 / 44100 = 160
      {"one frame yields at least one", 1, 48000, 8000, 1, 8000},
      {"within 0.5 Hz is the source at its own rate", 1000, 48000.3, 48000, 1000, 48000.3},
      {"the same rate is the source", 1000, 48000, 48000, 1000, 48000},
      {"0.5 Hz apart resamples to the target rate", 1000, 48000.5, 48000, 1000, 48000},
      {"down by two", 1000, 96000, 48000, 500, 48000},
      {"empty channel still gives one frame", 0, 44100, 48000, 1, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(c.frames);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    const auto source = pcm_of({x, x}, c.from);
    auto r = resample_pcm(source, c.to);
    ASSERT_TRUE(r.ok());
    // Unresampled samples are shared, never copied: the cache would hold a track twice.
    EXPECT_EQ(r.value() == source, c.out_rate == c.from);
    EXPECT_EQ(r.value()->frames(), c.out_frames);
    EXPECT_EQ(r.value()->channels.size(), 2u);
    EXPECT_EQ(r.value()->sample_rate, c.out_rate);
  }
}

// A tone resampled from 44.1 to 48 kHz, fitted at its own frequency away from the edges: its level
// and its phase (the output is aligned in time with the input), and everything that is not the
// tone, measured against the exact sine. Three seconds, so that the fit spans the seams between
// the pieces the resampler takes its input in.
TEST(Resampler, TonesKeepTheirLevelAndPhaseWithNothingElseAbove90dB) {
  struct Case {
    double from, to, hz;
  } cases[] = {{44100, 48000, 1000}, {44100, 48000, 10000}, {44100, 48000, 15000}, {44100, 48000, 18000},
               {44100, 48000, 19000}, {22050, 48000, 9000}, {48000, 44100, 15000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    const double amp = 0.5;
    std::vector<float> x(static_cast<std::size_t>(3 * c.from));
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(amp * std::sin(2 * M_PI * c.hz * static_cast<double>(i) / c.from));
    auto r = resample_pcm(pcm_of({x}, c.from), c.to);
    ASSERT_TRUE(r.ok());
    const auto& y = r.value()->channels[0];
    const double w = 2 * M_PI * c.hz / c.to;
    const std::size_t lo = y.size() / 10, hi = y.size() - y.size() / 10;
    double sc = 0, cc = 0;
    for (std::size_t j = lo; j < hi; ++j) {
      sc += y[j] * std::sin(w * static_cast<double>(j));
      cc += y[j] * std::cos(w * static_cast<double>(j));
    }
    const double n = static_cast<double>(hi - lo);
    const double a = 2 * sc / n, b = 2 * cc / n;
    double rest = 0, tone = 0;
    for (std::size_t j = lo; j < hi; ++j) {
      const double fit = a * std::sin(w * static_cast<double>(j)) + b * std::cos(w * static_cast<double>(j));
      rest += (y[j] - fit) * (y[j] - fit);
      tone += fit * fit;
    }
    EXPECT_NEAR(20 * std::log10(std::hypot(a, b) / amp), 0.0, 0.1);
    EXPECT_LT(std::fabs(std::atan2(b, a)) / w, 0.01) << "samples off in time";
    EXPECT_GT(10 * std::log10(tone / rest), 90.0);
  }
}

TEST(Resampler, RefusesRatesThatAreNoUsableRate) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.0, -44100.0, inf, std::nan(""), 1e-300, 10.0}) {
    SCOPED_TRACE(bad);
    auto from = resample_pcm(pcm_of({{1, 2, 3}}, bad), 48000);
    ASSERT_FALSE(from.ok());
    EXPECT_NE(from.error().find("is not a usable rate"), std::string::npos);
    EXPECT_FALSE(resample_pcm(pcm_of({{1, 2, 3}}, 48000), bad).ok());
  }
}

// Every non-finite sample becomes +0 and every finite one keeps its bits, in the four-sample lanes
// and in the tail alike: each value at each place of spans 0 to 9 samples long.
TEST(Samples, NonFiniteOnesBecomeZeroAndFiniteOnesKeepTheirBits) {
  using L = std::numeric_limits<float>;
  const float finite[] = {1.5f, -0.0f, L::denorm_min(), -L::denorm_min(), L::min(), L::max(), -L::max(), -3e-20f};
  const float non_finite[] = {L::infinity(), -L::infinity(), L::quiet_NaN(), -L::quiet_NaN(), L::signaling_NaN(),
                              std::bit_cast<float>(0x7fffffffu), std::bit_cast<float>(0xff800001u)};
  auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  for (std::size_t n = 0; n <= 9; ++n)
    for (std::size_t at = 0; at < n; ++at)
      for (float bad : non_finite)
        for (float good : finite) {
          std::vector<float> v(n, good);
          v[at] = bad;
          zero_non_finite(v);
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(bits(v[i]), i == at ? 0u : bits(good)) << "n " << n << " at " << at << " bad " << bits(bad);
        }
}

TEST(PcmCache, KeepsTheFourMostRecentKeysOneRateEach) {
  WorkerState st;
  auto a = pcm_of({{1}}, 48000);
  for (const char* k : {"a", "b", "c", "d"}) cache_insert(st, k, 48000000, a);
  EXPECT_EQ(st.pcm_recency, (std::vector<std::string>{"a", "b", "c", "d"}));
  cache_insert(st, "a", 48000000, a);  // re-inserting makes it the most recent
  EXPECT_EQ(st.pcm_recency, (std::vector<std::string>{"b", "c", "d", "a"}));
  cache_insert(st, "e", 48000000, a);  // the least recently inserted goes
  EXPECT_EQ(st.pcm_recency, (std::vector<std::string>{"c", "d", "a", "e"}));
  EXPECT_FALSE(cache_lookup(st, "b", 48000000));
  cache_insert(st, "c", 44100000, a);  // a new rate replaces the old one
  EXPECT_FALSE(cache_lookup(st, "c", 48000000));
  EXPECT_TRUE(cache_lookup(st, "c", 44100000));
  EXPECT_EQ(cached_at_other_rate(st, "c", 48000000), a);
  EXPECT_EQ(st.pcm_cache.size(), 4u);
}

TEST(PcmCache, AudioThatAGraphPlaysIsNeverEvicted) {
  WorkerState st;
  auto a = pcm_of({{1}}, 48000);
  // The graph handed over last plays "deck-a.flac" and an upload.
  st.handed["a:source"] = HandedSource{{}, std::string("deck-a.flac")};
  st.handed["b:source"] = HandedSource{{}, std::string("upload:b")};

  cache_insert(st, "deck-a.flac", 1, a);
  cache_insert(st, "upload:b", 1, a);
  for (const char* k : {"x", "y", "z", "w", "v"}) cache_insert(st, k, 1, a);
  EXPECT_TRUE(cache_lookup(st, "deck-a.flac", 1));
  EXPECT_TRUE(cache_lookup(st, "upload:b", 1));
  EXPECT_EQ(st.pcm_recency, (std::vector<std::string>{"deck-a.flac", "upload:b", "w", "v"}));
  // Keys named by a graph being built are kept as well.
  cache_insert(st, "u", 1, a, {"w"});
  EXPECT_EQ(st.pcm_recency, (std::vector<std::string>{"deck-a.flac", "upload:b", "w", "u"}));
}

TEST(PcmInstall, FillsOnlySourcesThatWaitAndResetsTheirMotion) {
  RenderGraph g;
  auto add = [&](const char* id, const char* buffer, const char* key, std::shared_ptr<const DecodedPcm> pcm) {
    SourceNode s;
    s.id = id;
    s.buffer = buffer;
    s.buffer_key = key;
    s.pcm = std::move(pcm);
    s.position = 5000;
    s.fade = FadeState::Out;
    s.fade_remaining = 10;
    s.pending_jump = 3.0;
    g.sources.push_back(add_node(g, id, std::move(s)));
  };
  auto old = pcm_of({{9}}, 48000);
  add("a", "buf-a", "/m/a.wav", nullptr);
  add("b", "buf-b", "/m/a.wav", old);
  add("c", "up", "upload:up", nullptr);
  auto fresh = pcm_of({std::vector<float>(100, 0.5f)}, 48000);
  install_pcm_by_path(&g, "/m/a.wav", fresh);
  auto source = [&](const char* id) -> const SourceNode& { return std::get<SourceNode>(*find_node(g, id)); };
  const auto& a = source("a");
  EXPECT_EQ(a.pcm, fresh);
  EXPECT_EQ(a.position, 100);  // clamped to the new audio
  EXPECT_EQ(a.fade, FadeState::None);
  EXPECT_EQ(a.fade_remaining, 0u);
  EXPECT_FALSE(a.pending_jump.has_value());
  EXPECT_TRUE(a.resync);
  EXPECT_TRUE(a.spare_vocoder != nullptr);
  EXPECT_EQ(source("b").pcm, old);  // already had audio
  EXPECT_EQ(source("c").pcm, nullptr);
  install_pcm_by_upload_id(&g, "up", fresh);
  EXPECT_EQ(source("c").pcm, fresh);
  EXPECT_EQ(buffer_key("id", std::nullopt), "upload:id");
  EXPECT_EQ(buffer_key("id", std::string("/p")), "/p");
}

}  // namespace
