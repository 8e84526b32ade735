// read_span(n): the content a stream reads for its next block, so that a caller can hand it a
// bounded window of content (the audio worklets stage each block's span into WebAssembly memory).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "signals.h"
#include "sonalith/vocoder.h"

namespace {

using sonalith::ChannelReader;
using sonalith::Loop;
using sonalith::PhaseVocoderStream;
using sonalith::ReadSpan;
using sonalith::StereoPeakLockStream;
namespace sig = sonalith::test;

// What a block does to the stream before it renders: the transport moves of a deck.
struct Step {
  enum Kind { kNone, kSeek, kSoftSeek, kRatio, kPitch } kind = kNone;
  float value = 0;
  std::size_t n = 128;
};

std::vector<Step> transport_script() {
  std::vector<Step> steps;
  auto run = [&](std::size_t blocks, std::size_t n = 128) {
    for (std::size_t i = 0; i < blocks; ++i) steps.push_back({Step::kNone, 0, n});
  };
  run(40);
  steps.push_back({Step::kRatio, 0.8f});  // rate 1.25
  run(40);
  steps.push_back({Step::kPitch, 1.12246f});  // +2 semitones
  run(40, 77);
  steps.push_back({Step::kSoftSeek, 30000.0f});
  run(30);
  steps.push_back({Step::kSeek, 90000.0f});
  run(30, 1);
  run(10, 1000);
  steps.push_back({Step::kPitch, 0.25f});
  steps.push_back({Step::kRatio, 2.0f});  // the slowest stretch the deck laws allow
  run(60);
  steps.push_back({Step::kPitch, 4.0f});
  steps.push_back({Step::kRatio, 0.5f});
  run(60);
  steps.push_back({Step::kSeek, 0.0f});
  run(20);
  return steps;
}

template <typename Stream>
void apply(Stream& s, const Step& step) {
  switch (step.kind) {
    case Step::kSeek: s.seek(step.value); break;
    case Step::kSoftSeek: s.soft_seek(step.value); break;
    case Step::kRatio: s.set_ratio(step.value); break;
    case Step::kPitch: s.set_pitch(step.value); break;
    case Step::kNone: break;
  }
}

TEST(ReadSpan, TheMonoStreamReadsOnlyInsideItsSpan) {
  const std::vector<float> track = sig::music_like(200000);
  PhaseVocoderStream stream(1.0f);
  stream.set_pitch(2.0f);  // the shimmer's octave
  std::vector<float> out(1000);
  std::size_t frames = 0;
  for (const Step& step : transport_script()) {
    apply(stream, step);
    const ReadSpan span = stream.read_span(step.n);
    std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
    const std::uint64_t before = stream.frame();
    stream.process(
        [&](std::int64_t i) {
          low = std::min(low, i);
          high = std::max(high, i);
          return i >= 0 && i < static_cast<std::int64_t>(track.size()) ? track[static_cast<std::size_t>(i)] : 0.0f;
        },
        out.data(), step.n);
    if (stream.frame() == before) {
      EXPECT_GE(span.first, span.end) << "no frame, so nothing to read";
      continue;
    }
    ++frames;
    EXPECT_GE(low, span.first);
    EXPECT_LT(high, span.end);
    // Tight: the first and the last frame's windows are read.
    EXPECT_EQ(low, span.first);
    EXPECT_EQ(high, span.end - 1);
  }
  EXPECT_GT(frames, 100u);
  EXPECT_EQ(stream.read_span(0).end, stream.read_span(0).first);
}

// A window of the track covering [first, end), the loop applied while copying, as a worklet
// stages it.
std::vector<float> stage(const std::vector<float>& track, const std::optional<Loop>& loop, ReadSpan span) {
  const ChannelReader whole(track, loop);
  std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(span.end - span.first, 0)));
  for (std::size_t k = 0; k < window.size(); ++k) window[k] = whole(span.first + static_cast<std::int64_t>(k));
  return window;
}

TEST(ReadSpan, TheStereoStreamRendersTheSameFromStagedWindows) {
  // Clicks on quiet noise, so onset frames (which move their window) happen along the way.
  std::vector<float> left = sig::music_like(200000), right = sig::music_like(200000, 44100.0);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] *= 1e-3f;
    right[i] *= 1e-3f;
    if (i % 9000 == 4500) {
      left[i] = 1.0f;
      right[i] = -0.7f;
    }
  }
  for (const std::optional<Loop> loop : {std::optional<Loop>{}, std::optional<Loop>{Loop{20000, 26000}}}) {
    SCOPED_TRACE(loop ? "loop" : "no loop");
    auto whole = StereoPeakLockStream::create(48000.0, 1.25, 1.0, 0.0);
    auto staged = StereoPeakLockStream::create(48000.0, 1.25, 1.0, 0.0);
    std::vector<float> al(1000), ar(1000), bl(1000), br(1000);
    std::vector<std::span<const float>> spans{left, right};
    std::size_t onsets = 0;
    std::uint64_t frames = 0;
    for (const Step& step : transport_script()) {
      apply(*whole.stream, step);
      apply(*staged.stream, step);
      const std::uint64_t before = whole.stream->left().frame();
      const ReadSpan span = staged.stream->read_span(step.n);
      const std::vector<float> wl = stage(left, loop, span), wr = stage(right, loop, span);
      whole.stream->process(spans, loop, al.data(), ar.data(), 0, step.n);
      staged.stream->process(ChannelReader(wl, span.first), ChannelReader(wr, span.first), bl.data(), br.data(),
                             step.n);
      ASSERT_TRUE(std::equal(al.begin(), al.begin() + static_cast<std::ptrdiff_t>(step.n), bl.begin()));
      ASSERT_TRUE(std::equal(ar.begin(), ar.begin() + static_cast<std::ptrdiff_t>(step.n), br.begin()));
      if (staged.stream->last_frame_kind() == StereoPeakLockStream::FrameKind::kOnset) ++onsets;
      const std::uint64_t after = whole.stream->left().frame();
      frames += after >= before ? after - before : after;  // a seek counts frames from 0 again
    }
    EXPECT_GT(onsets, 0u);
    // The span of a block that synthesizes no frame covers the next frame's analysis taken ahead:
    // staged windows serve as many frames from it as the whole track does.
    EXPECT_GT(whole.stream->frames_analysed_ahead(), frames / 4);
    EXPECT_EQ(staged.stream->frames_analysed_ahead(), whole.stream->frames_analysed_ahead());
  }
}

TEST(ChannelReader, AWindowReadsItsSamplesAtTheirContentIndices) {
  const std::vector<float> window{1, 2, 3};
  const ChannelReader r(window, 100);
  EXPECT_EQ(r(99), 0.0f);
  EXPECT_EQ(r(100), 1.0f);
  EXPECT_EQ(r(102), 3.0f);
  EXPECT_EQ(r(103), 0.0f);
}

}  // namespace
