// The native renders the audio worklets' WebAssembly vocoders are compared with
// (web/src/audio-browser/vocoder-fixture.test.ts): the key-lock stream at rate 1.25 and pitch
// 1.125 (about +2 semitones), and the shimmer's octave, over a two-tone signal with clicks, in blocks of 128.
// Little-endian floats in tests/fixtures/dsp/; MORVA_UPDATE_FIXTURES=1 rewrites them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sonalith/vocoder.h"

namespace {

constexpr std::size_t kFrames = 24000;
constexpr std::size_t kBlock = 128;

// Two triangle waves and clicks, in arithmetic that every IEEE implementation rounds alike, so
// the web test builds the same bits: the comparison then measures the vocoders alone.
double triangle(std::size_t i, std::size_t period) {
  const double phase = static_cast<double>(i % period) / static_cast<double>(period);
  return 4.0 * std::fabs(phase - 0.5) - 1.0;
}

std::vector<float> channel(std::size_t p1, std::size_t p2, float click) {
  std::vector<float> x(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    double v = 0.4 * triangle(i, p1) + 0.2 * triangle(i, p2);
    if (i % 4800 == 100) v += click;
    x[i] = static_cast<float>(v);
  }
  return x;
}

void check_or_write(const std::string& name, const std::vector<float>& rendered) {
  const std::string path = std::string(MORVA_DSP_FIXTURES) + "/" + name;
  const char* update = std::getenv("MORVA_UPDATE_FIXTURES");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rendered.data()),
                                                static_cast<std::streamsize>(rendered.size() * sizeof(float)));
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing: run with MORVA_UPDATE_FIXTURES=1";
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), rendered.size() * sizeof(float));
  std::vector<float> stored(rendered.size());
  std::memcpy(stored.data(), bytes.data(), bytes.size());
  EXPECT_EQ(stored, rendered);
}

TEST(WorkletFixtures, KeyLockAtRate125AndPitch1125) {
  const std::vector<float> left = channel(218, 35, 0.5f), right = channel(145, 44, -0.5f);
  auto stream = sonalith::StereoPeakLockStream::create(48000.0, 1.25, 1.125, 0.0).stream;
  std::vector<std::span<const float>> channels{left, right};
  const std::size_t out_frames = kFrames * 4 / 5 - 2048;  // content to spare
  std::vector<float> l(out_frames), r(out_frames);
  for (std::size_t at = 0; at < out_frames; at += kBlock)
    stream->process(channels, {}, l.data(), r.data(), at, std::min(kBlock, out_frames - at));
  l.insert(l.end(), r.begin(), r.end());
  check_or_write("keylock_125_pitch_1125.f32", l);
}

TEST(WorkletFixtures, ShimmerOctave) {
  const std::vector<float> left = channel(218, 35, 0.5f);
  sonalith::PhaseVocoderStream stream(1.0f, 2048);
  stream.set_pitch(2.0f);
  const sonalith::ChannelReader reader(left);
  std::vector<float> out(kFrames - 4096);
  for (std::size_t at = 0; at < out.size(); at += kBlock)
    stream.process(reader, out.data() + at, std::min(kBlock, out.size() - at));
  check_or_write("shimmer_octave.f32", out);
}

}  // namespace
