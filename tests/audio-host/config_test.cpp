// Choosing a stream configuration, its rate and its buffer size.
#include <gtest/gtest.h>

#include "audio/host/streams.h"

using namespace morva::audio::host;
using pcmio::BufferSizeRange;
using pcmio::SampleFormat;
using pcmio::SupportedConfig;

namespace {

// Checks three choices made from what a device supports: the config to open, the sample rate to
// run it at and the buffer size to ask for. The configs come from f32, which fixes the format to
// float and leaves the buffer range unknown unless one is given. The config and buffer tests loop
// over tables whose row names go into the failure trace.
SupportedConfig f32(std::uint16_t ch, std::uint32_t lo, std::uint32_t hi,
                    std::optional<BufferSizeRange> range = std::nullopt) {
  return SupportedConfig{ch, lo, hi, range, SampleFormat::F32};
}

TEST(StreamConfig, PicksTheFloatConfigWithTheMostChannelsThatHoldsTheRate) {
  // Eight channels and a range that holds 44100: it would win its rows on both counts if the
  // format were not checked first.
  SupportedConfig i16{8, 8000, 96000, std::nullopt, SampleFormat::I16};
  struct Case {
    const char* name;
    std::vector<SupportedConfig> configs;
    std::uint32_t wanted;
    // Nullopt means no config may be chosen. The configs within a row all differ, so comparing by
    // value is enough to tell which index was picked.
    std::optional<std::size_t> pick;  // index into configs
  } cases[] = {
      {"more channels win", {f32(2, 8000, 96000), f32(8, 8000, 96000)}, 44100, 1},
      {"a later tie wins", {f32(2, 8000, 96000), f32(2, 44100, 48000)}, 44100, 1},
      {"fewer channels later do not win", {f32(8, 8000, 96000), f32(2, 8000, 96000)}, 44100, 0},
      {"rate outside one range", {f32(8, 8000, 22050), f32(2, 8000, 96000)}, 44100, 1},
      {"no range holds the rate: first float", {i16, f32(2, 8000, 22050), f32(6, 8000, 32000)}, 44100, 1},
      {"integer formats are ignored", {i16, f32(1, 8000, 96000)}, 44100, 1},
      {"no float config", {i16}, 44100, std::nullopt},
      {"range ends are inclusive", {f32(2, 8000, 44100), f32(4, 44100, 96000)}, 44100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pick_output_config(c.configs, c.wanted);
    // Must stop the test on a mismatch, because the next line dereferences pick whenever got holds
    // a config.
    ASSERT_EQ(got.has_value(), c.pick.has_value());
    if (got) EXPECT_EQ(*got, c.configs[*c.pick]);
  }
}

TEST(StreamConfig, SampleRateIsTheWantedOneInsideTheRangeElseTheMaximum) {
  const auto c = f32(2, 8000, 48000);
  EXPECT_EQ(choose_sample_rate(c, 44100), 44100u);
  EXPECT_EQ(choose_sample_rate(c, 48000), 48000u);  // the max itself
  // Below the range the answer is still the maximum, 48000, not the nearer end, 8000.
  EXPECT_EQ(choose_sample_rate(c, 4000), 48000u);
  EXPECT_EQ(choose_sample_rate(c, 96000), 48000u);
}

TEST(StreamConfig, BufferSizeChoice) {
  struct Case {
    const char* name;
    std::optional<BufferSizeRange> range;
    std::optional<std::uint32_t> request;
    // Without a request, 256 is raised to a higher minimum (512..4096 gives 512), but a maximum
    // under 256 (64..128) gives none, not 128. Error rows leave this unread.
    std::optional<std::uint32_t> frames;  // none: device default
    const char* error;
  } cases[] = {
      {"no request, 256 in range", BufferSizeRange{14, 4096}, std::nullopt, 256u, nullptr},
      {"no request, range above 256", BufferSizeRange{512, 4096}, std::nullopt, 512u, nullptr},
      {"no request, range below 256", BufferSizeRange{64, 128}, std::nullopt, std::nullopt, nullptr},
      {"no request, range unknown", std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"request inside", BufferSizeRange{14, 4096}, 128u, 128u, nullptr},
      {"request at the ends", BufferSizeRange{14, 4096}, 4096u, 4096u, nullptr},
      {"request, range unknown", std::nullopt, 333u, 333u, nullptr},
      {"request above", BufferSizeRange{14, 4096}, 8192u, std::nullopt, "buffer size 8192 is outside the device range 14..=4096"},
      {"request below", BufferSizeRange{14, 4096}, 8u, std::nullopt, "buffer size 8 is outside the device range 14..=4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = choose_buffer_size(f32(2, 8000, 96000, c.range), c.request);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), c.frames);
    }
  }
}

}  // namespace
