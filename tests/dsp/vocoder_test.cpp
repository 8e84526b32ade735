#include "sonalith/vocoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "signals.h"

namespace {

using sonalith::ChannelReader;
using sonalith::Loop;
using sonalith::PhaseVocoderStream;
namespace sig = sonalith::test;

// Runs `total` output samples through the stream in blocks of `block`.
template <typename Reader>
std::vector<float> render(PhaseVocoderStream& stream, const Reader& reader, std::size_t total,
                          std::size_t block) {
  std::vector<float> out(total);
  for (std::size_t done = 0; done < total; done += block) {
    stream.process(reader, out.data() + done, std::min(block, total - done));
  }
  return out;
}

bool all_finite(const std::vector<float>& x) {
  return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// Largest |out[i] - content[first + i]| over [from, to).
double max_deviation(const std::vector<float>& out, const std::vector<float>& content,
                     std::size_t first, std::size_t from, std::size_t to) {
  double worst = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    worst = std::max(worst, std::fabs(double(out[i]) - double(content[first + i])));
  }
  return worst;
}

// At unity every stride is one hop and the read head sits on whole y-positions, so the output is
// the content. Two effects of single precision bound how exactly: the first few samples are
// normalised by the tail of one window (transform rounding divided by a weight near 1e-9), and
// the per-bin phase walk carries a rounding drift of about 1e-5 per second.
TEST(PhaseVocoderStream, UnityReproducesTheContentFromTheFifthSample) {
  const auto content = sig::music_like(40000);
  const ChannelReader reader(content);
  for (std::size_t block : {1u, 37u, 256u, 1024u}) {
    SCOPED_TRACE(block);
    PhaseVocoderStream stream(1.0f);
    stream.seek(3000.0f);
    const auto out = render(stream, reader, 12000, block);
    EXPECT_LT(max_deviation(out, content, 3000, 4, 64), 2e-3);
    EXPECT_LT(max_deviation(out, content, 3000, 64, 2048), 5e-6);
    EXPECT_LT(max_deviation(out, content, 3000, 2048, 12000), 5e-5);
    EXPECT_LT(std::fabs(out[0]), 1e-6f);  // y-positions 0..3 are silent
    EXPECT_DOUBLE_EQ(stream.content_pos(), 3000.0 + 12000.0);
  }
}

// At these stretches (the shimmer's octave among them) the stream renders the same bits however
// its output is cut into blocks; not at every stretch, where the first frames can differ with the
// cut. The resampler takes four output samples at a time and the rest of a block one by one, so
// both ways must give every sample the same bits.
TEST(PhaseVocoderStream, BlockSizesGiveTheSameBits) {
  const auto content = sig::music_like(60000);
  const ChannelReader reader(content);
  struct Stretch {
    float ratio, pitch;
  };
  for (const Stretch st : {Stretch{1.0f, 2.0f}, Stretch{1.25f, 1.5f}, Stretch{2.0f, 0.5f}}) {
    SCOPED_TRACE(testing::Message() << "ratio " << st.ratio << " pitch " << st.pitch);
    const auto rendered = [&](std::size_t block) {
      PhaseVocoderStream stream(st.ratio);
      stream.set_pitch(st.pitch);
      stream.seek(1000.0f);
      return render(stream, reader, 30000, block);
    };
    const auto whole = rendered(128);
    for (std::size_t block : {1u, 3u, 5u, 127u, 1024u}) {
      SCOPED_TRACE(block);
      const auto cut = rendered(block);
      ASSERT_EQ(std::memcmp(cut.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
  }
}

TEST(PhaseVocoderStream, EmptyBlockLeavesTheStreamUnchanged) {
  const auto content = sig::music_like(8000);
  const ChannelReader reader(content);
  PhaseVocoderStream stream(1.25f);
  stream.seek(100.0f);
  std::vector<float> out(64);
  stream.process(reader, out.data(), 64);
  const auto frame = stream.frame();
  const auto read_pos = stream.read_pos();
  const auto pos = stream.content_pos();
  stream.process(reader, out.data(), 0);
  EXPECT_EQ(stream.frame(), frame);
  EXPECT_EQ(stream.read_pos(), read_pos);
  EXPECT_EQ(stream.content_pos(), pos);
}

TEST(PhaseVocoderStream, ContentPositionIsContinuousAcrossRatioAndPitchChanges) {
  const auto content = sig::music_like(200000);
  const ChannelReader reader(content);
  struct Change {
    const char* what;
    float ratio;
    float pitch;
  };
  const Change changes[] = {
      {"slower", 1.25f, 1.0f}, {"faster", 0.8f, 1.0f},     {"pitch up", 1.0f, 1.5f},
      {"pitch down", 1.0f, 0.75f}, {"both", 0.9f, 1.1224620f},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    PhaseVocoderStream stream(1.0f);
    stream.seek(1000.0f);
    std::vector<float> out(300);
    for (int i = 0; i < 7; ++i) stream.process(reader, out.data(), out.size());
    const double before = stream.content_pos();
    stream.set_ratio(c.ratio);
    EXPECT_NEAR(stream.content_pos(), before, 1e-9);
    stream.set_pitch(c.pitch);
    EXPECT_NEAR(stream.content_pos(), before, 1e-9);
    stream.process(reader, out.data(), out.size());
    // 1/ratio per sample, up to the single-precision product pitch * ratio.
    EXPECT_NEAR(stream.content_pos(), before + 300.0 / double(c.ratio), 300.0 * 2e-7);
    EXPECT_TRUE(all_finite(out));
  }
}

TEST(PhaseVocoderStream, SoftSeekMovesThePositionAndKeepsTheRing) {
  const auto content = sig::music_like(100000);
  const ChannelReader reader(content);
  PhaseVocoderStream stream(1.25f);
  stream.set_pitch(0.9f);
  stream.seek(1000.0f);
  std::vector<float> out(400);
  for (int i = 0; i < 5; ++i) stream.process(reader, out.data(), out.size());
  const auto frame = stream.frame();
  const auto read_pos = stream.read_pos();
  stream.soft_seek(30000.0f);
  EXPECT_NEAR(stream.content_pos(), 30000.0, 1e-9);
  EXPECT_EQ(stream.frame(), frame);
  EXPECT_EQ(stream.read_pos(), read_pos);
  stream.process(reader, out.data(), out.size());
  EXPECT_NEAR(stream.content_pos(), 30000.0 + 400.0 / 1.25f, 400.0 * 2e-7);
  EXPECT_TRUE(all_finite(out));
  // The ring still holds y from before the jump: the first samples continue the old signal.
  EXPECT_NE(out[0], 0.0f);

  stream.seek(30000.0f);
  EXPECT_EQ(stream.frame(), 0u);
  EXPECT_EQ(stream.read_pos(), 0.0);
  EXPECT_FALSE(stream.have_prev());
}

TEST(PhaseVocoderStream, ChangesBeforeTheFirstFrameDoNotMoveTheAnchor) {
  PhaseVocoderStream stream(1.0f);
  stream.seek(500.0f);
  stream.set_ratio(2.0f);
  stream.set_pitch(1.5f);
  EXPECT_DOUBLE_EQ(stream.base(), 500.0);
  EXPECT_DOUBLE_EQ(stream.content_pos(), 500.0);
}

TEST(PhaseVocoderStream, ClampsOutOfRangeArguments) {
  const float nan = std::nanf("");
  PhaseVocoderStream zero(0.0f);
  EXPECT_EQ(zero.ratio(), 0.01f);
  EXPECT_EQ(PhaseVocoderStream(nan).ratio(), 0.01f);
  EXPECT_EQ(PhaseVocoderStream(-3.0f).ratio(), 0.01f);

  PhaseVocoderStream stream(1.0f);
  stream.set_ratio(0.0f);
  EXPECT_EQ(stream.ratio(), 0.01f);
  stream.set_ratio(nan);
  EXPECT_EQ(stream.ratio(), 0.01f);
  for (float p : {0.0f, -1.0f, nan}) {
    stream.set_pitch(2.0f);
    stream.set_pitch(p);
    EXPECT_EQ(stream.pitch(), 1.0f) << p;
  }
  stream.seek(-5.0f);
  EXPECT_EQ(stream.base(), 0.0);
  EXPECT_EQ(stream.content_pos(), 0.0);
  stream.seek(nan);
  EXPECT_EQ(stream.base(), 0.0);
  stream.soft_seek(-5.0f);
  EXPECT_EQ(stream.content_pos(), 0.0);
}

TEST(PhaseVocoderStream, WindowArgumentSelectsASupportedTransformLength) {
  struct Case {
    std::size_t requested, w;
  };
  for (const Case c : {Case{2048, 2048}, Case{512, 512}, Case{4096, 4096}, Case{64, 512},
                       Case{1000, 1024}, Case{100000, 4096}}) {
    PhaseVocoderStream stream(1.0f, c.requested);
    EXPECT_EQ(stream.window_size(), c.w) << c.requested;
    EXPECT_EQ(stream.hop(), c.w / 4);
    EXPECT_EQ(stream.bins(), c.w / 2 + 1);
    EXPECT_EQ(stream.ring_size(), 4 * c.w);
  }
  // Unity still reproduces its content at another window length.
  const auto content = sig::music_like(20000);
  const ChannelReader reader(content);
  PhaseVocoderStream stream(1.0f, 1024);
  stream.seek(200.0f);
  const auto out = render(stream, reader, 6000, 128);
  EXPECT_LT(max_deviation(out, content, 200, 64, out.size()), 2e-5);
}

TEST(ChannelReader, WrapsIndicesIntoTheLoopOnceItIsReached) {
  std::vector<float> channel(3000);
  for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = float(i);
  const ChannelReader looped(channel, Loop{1000.7, 2000.2});
  EXPECT_EQ(looped.loop_start(), 1000);
  EXPECT_EQ(looped.loop_span(), 999);
  struct Case {
    std::int64_t index;
    float value;
  };
  const Case cases[] = {
      {-1, 0.0f},      {0, 0.0f},       {999, 999.0f},   {1000, 1000.0f}, {1998, 1998.0f},
      {1999, 1000.0f}, {2000, 1001.0f}, {2997, 1998.0f}, {2998, 1000.0f},
      {std::numeric_limits<std::int64_t>::max(),
       float(1000 + (std::numeric_limits<std::int64_t>::max() - 1000) % 999)},
  };
  for (const auto& c : cases) EXPECT_EQ(looped(c.index), c.value) << c.index;

  const ChannelReader plain(channel);
  EXPECT_EQ(plain(2999), 2999.0f);
  EXPECT_EQ(plain(3000), 0.0f);
  EXPECT_EQ(plain(-5), 0.0f);
  // A span that truncates to 0 or less leaves the channel unlooped.
  for (const Loop loop : {Loop{5.0, 5.9}, Loop{10.0, 4.0}}) {
    const ChannelReader ignored(channel, loop);
    EXPECT_EQ(ignored.loop_span(), 0);
    EXPECT_EQ(ignored(2500), 2500.0f);
  }
  // A loop that reaches past the content reads silence there.
  const ChannelReader beyond(channel, Loop{2900.0, 3100.0});
  EXPECT_EQ(beyond(3050), 0.0f);
  EXPECT_EQ(beyond(3100), 2900.0f);
}

// contiguous() hands out the stored samples only where the indices read them in order: a wrong
// pointer would feed an analysis other content than the reader gives.
TEST(ChannelReader, ContiguousSamplesAreTheOnesTheIndicesRead) {
  std::vector<float> channel(3000);
  for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = float(i);
  struct Case {
    const char* name;
    ChannelReader reader;
  };
  const Case readers[] = {
      {"plain", ChannelReader(channel)},
      {"looped", ChannelReader(channel, Loop{1000.7, 2000.2})},
      {"window", ChannelReader(std::span<const float>(channel).subspan(500, 1000), 10500)},
  };
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  for (const Case& c : readers) {
    SCOPED_TRACE(c.name);
    std::size_t found = 0;
    for (std::int64_t first : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{10}, std::int64_t{990}, std::int64_t{1000},
                               std::int64_t{1500}, std::int64_t{1998}, std::int64_t{2600}, std::int64_t{10400},
                               std::int64_t{10500}, std::int64_t{11400}, kTop - 50}) {
      for (std::size_t count : {std::size_t{1}, std::size_t{64}, std::size_t{400}, std::size_t{999}, std::size_t{1001}}) {
        const float* p = c.reader.contiguous(first, count);
        if (!p) continue;
        ++found;
        for (std::size_t k = 0; k < count; ++k) {
          ASSERT_EQ(p[k], c.reader(first + static_cast<std::int64_t>(k))) << first << " + " << k;
        }
      }
    }
    EXPECT_GT(found, 3u);
  }
  // Across the loop's wrap, beyond the samples and past the top of the index range: none.
  const ChannelReader looped(channel, Loop{1000.0, 2000.0});
  EXPECT_EQ(looped.contiguous(1900, 200), nullptr);
  EXPECT_NE(looped.contiguous(2100, 200), nullptr);
  EXPECT_EQ(ChannelReader(channel).contiguous(2900, 200), nullptr);
  EXPECT_EQ(ChannelReader(channel).contiguous(kTop - 10, 20), nullptr);
}

TEST(PhaseVocoderStream, StretchKeepsThePitchAndPitchShiftKeepsTheTempo) {
  const double f = 440.0 / 48000.0;
  const auto content = sig::sine(400000, f);
  const ChannelReader reader(content);
  struct Case {
    float ratio, pitch;
  };
  for (const Case c : {Case{1.25f, 1.0f}, Case{0.8f, 1.0f}, Case{1.0f, 1.5f}, Case{1.0f, 0.75f},
                       Case{0.8f, 1.1224620f}}) {
    SCOPED_TRACE(testing::Message() << c.ratio << " " << c.pitch);
    PhaseVocoderStream stream(c.ratio);
    stream.set_pitch(c.pitch);
    stream.seek(10000.0f);
    const auto out = render(stream, reader, 48000, 512);
    EXPECT_NEAR(sig::zero_crossing_frequency(out, 8000, 48000) / (f * c.pitch), 1.0, 0.002);
    const auto tone = sig::measure_tone(out, 8000, 40000, f * c.pitch);
    EXPECT_NEAR(tone.amplitude, 0.5, 0.03);
    EXPECT_NEAR(stream.content_pos(), 10000.0 + 48000.0 / c.ratio, 60000.0 * 2e-7);
  }
}

// A lambda over a history ring stands in for the shimmer's reader.
TEST(PhaseVocoderStream, AcceptsAnyCallableReader) {
  const auto content = sig::music_like(20000);
  auto reader = [&](std::int64_t i) -> float {
    return i >= 0 && i < std::int64_t(content.size()) ? content[std::size_t(i)] : 0.0f;
  };
  PhaseVocoderStream a(1.0f), b(1.0f);
  a.seek(0.0f);
  b.seek(0.0f);
  a.set_pitch(2.0f);
  b.set_pitch(2.0f);
  const auto x = render(a, reader, 4000, 128);
  const auto y = render(b, ChannelReader(content), 4000, 128);
  EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float)));
}

TEST(PhaseVocoderStream, ContentPastTheEndIsSilence) {
  const auto content = sig::music_like(1000);
  const ChannelReader reader(content);
  PhaseVocoderStream stream(1.1f);
  stream.seek(5000.0f);
  const auto out = render(stream, reader, 4000, 256);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

TEST(PhaseVocoderStream, StopsSynthesizingAtTheRingLimit) {
  const auto content = sig::music_like(100000);
  const ChannelReader reader(content);
  PhaseVocoderStream stream(1.0f);
  stream.set_pitch(4.0f);
  stream.seek(0.0f);
  std::vector<float> out(2000);  // pitch * n = 8000 > 6145
  stream.process(reader, out.data(), out.size());
  // Frames start below 6145 y-positions past the consumed point only.
  EXPECT_EQ(stream.frame(), 13u);
  EXPECT_TRUE(all_finite(out));
}

// A zero content stride (two frames on the same window position) must not turn the phase walk
// into inf/NaN: such a frame is synthesized straight from its analysis.
TEST(PhaseVocoderStream, ZeroStrideKeepsTheOutputFinite) {
  const auto content = sig::music_like(100000);
  const ChannelReader reader(content);
  {
    SCOPED_TRACE("ratio 1000: consecutive frames round to the same window");
    PhaseVocoderStream stream(1000.0f);
    stream.seek(20000.0f);
    bool saw_zero = false;
    std::vector<float> out(256);
    for (int block = 0; block < 40; ++block) {
      stream.process(reader, out.data(), out.size());
      saw_zero |= stream.du() == 0.0;
      ASSERT_TRUE(all_finite(out)) << block;
    }
    EXPECT_TRUE(saw_zero);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
  }
  {
    SCOPED_TRACE("backward soft seek of one hop's worth of content");
    PhaseVocoderStream stream(2.0f);  // hop / s = 256 content samples
    stream.seek(20000.0f);
    std::vector<float> out(256);
    for (int block = 0; block < 10; ++block) stream.process(reader, out.data(), out.size());
    stream.soft_seek(static_cast<float>(stream.content_pos() - 256.0));
    bool saw_zero = false;
    for (int block = 0; block < 20; ++block) {
      const auto frame = stream.frame();
      stream.process(reader, out.data(), out.size());
      if (stream.frame() != frame && frame <= 40) saw_zero |= stream.du() == 0.0;
      ASSERT_TRUE(all_finite(out)) << block;
    }
    EXPECT_TRUE(saw_zero);
  }
}

TEST(PhaseVocoderStream, ProcessAllocatesNothing) {
  const auto content = sig::music_like(100000);
  const ChannelReader reader(content, Loop{2000.0, 30000.0});
  PhaseVocoderStream stream(1.3f);
  stream.seek(1000.0f);
  std::vector<float> out(512);
  morva::test::AllocationCounter counter;
  for (int block = 0; block < 50; ++block) {
    stream.process(reader, out.data(), 100 + 7 * block);
    if (block == 10) stream.set_ratio(0.7f);
    if (block == 20) stream.set_pitch(1.4f);
    if (block == 30) stream.soft_seek(5000.0f);
    if (block == 40) stream.seek(800.0f);
  }
  EXPECT_EQ(counter.allocations(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

}  // namespace
