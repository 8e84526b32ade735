#include "sonalith/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using namespace sonalith;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Numeric, RoundsHalvesAwayFromZero) {
  struct Case { double in, out; } cases[] = {
      {0.5, 1}, {1.5, 2}, {2.5, 3}, {-0.5, -1}, {-2.5, -3}, {2.4999, 2}, {-0.49, -0.0}};
  for (auto c : cases) EXPECT_EQ(round_half_away(c.in), c.out) << c.in;
}

// The phase loops rely on these giving std::round's bits exactly: halves on either side of the
// 2^52 (2^23) boundary, the neighbours of a half, the sign of zero, and what is whole already.
TEST(Numeric, RoundingMatchesStdRoundBitForBit) {
  const double halfway_below = std::nextafter(0.5, 0.0);
  const double doubles[] = {0.0, -0.0, 0.25, -0.25, halfway_below, -halfway_below, 0.5, std::nextafter(0.5, 1.0),
                            1.5, -1.5, 2.5, 3.5, -3.5, 1e15 + 0.5, -1e15 - 0.5, 4503599627370495.5,
                            -4503599627370495.5, 4503599627370496.0, 9007199254740993.0, 1e300, -1e-300,
                            kInf, -kInf, 6.283185307179586 * 1e6 + 0.5};
  for (double x : doubles) {
    const double ours = round_half_away(x), theirs = std::round(x);
    EXPECT_EQ(std::signbit(ours), std::signbit(theirs)) << x;
    EXPECT_EQ(ours, theirs) << x;
  }
  EXPECT_TRUE(std::isnan(round_half_away(kNaN)));
  const float floats[] = {0.0f, -0.0f, std::nextafter(0.5f, 0.0f), 0.5f, -0.5f, 2.5f, -2.5f, 8388607.5f,
                          -8388607.5f, 8388608.0f, 16777217.0f, 1e30f, -0.3f};
  for (float x : floats) {
    const float ours = round_half_away(x), theirs = std::round(x);
    EXPECT_EQ(std::signbit(ours), std::signbit(theirs)) << x;
    EXPECT_EQ(ours, theirs) << x;
  }
}

TEST(Numeric, SaturatingConversionsClampAndMapNaNToZero) {
  EXPECT_EQ(saturate_cast<std::int64_t>(kNaN), 0);
  EXPECT_EQ(saturate_cast<std::int64_t>(kInf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_cast<std::uint64_t>(-3.0), 0u);
  EXPECT_EQ(saturate_cast<std::uint64_t>(2e19), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate_cast<std::uint32_t>(4294967295.7), 4294967295u);
  EXPECT_EQ(saturate_cast<std::uint8_t>(255.9f), 255);
  EXPECT_EQ(saturate_cast<std::int32_t>(-7.9), -7);  // truncates toward zero
  EXPECT_EQ(round_to<std::int64_t>(-7.5), -8);
  EXPECT_EQ(round_to<std::uint32_t>(kNaN), 0u);
}

TEST(Numeric, NanAwareMinMaxAndClamp) {
  EXPECT_EQ(nan_min(kNaN, 2.0), 2.0);
  EXPECT_EQ(nan_min(2.0, kNaN), 2.0);
  EXPECT_EQ(nan_max(kNaN, -1.0), -1.0);
  EXPECT_EQ(nan_max(3.0, 4.0), 4.0);
  EXPECT_EQ(clamp_finite(kNaN, 0.0, 1.0), 0.0);
  EXPECT_EQ(clamp_finite(kNaN, 0.0, 1.0, 0.5), 0.5);
  EXPECT_EQ(clamp_finite(kInf, 0.0, 1.0), 1.0);
  EXPECT_EQ(f32(0.1), 0.1f);
}

}  // namespace
