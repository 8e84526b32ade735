#include "sonalith/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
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
// Both forms are checked (each build uses the one its target does cheaply; they must agree), on
// these cases and on every neighbour of the halves up to the point where values are whole.
template <typename F>
void expect_std_round(F (*round)(F), F x) {
  const F ours = round(x), theirs = std::round(x);
  EXPECT_EQ(std::signbit(ours), std::signbit(theirs)) << x;
  EXPECT_EQ(ours, theirs) << x;
}
TEST(Numeric, RoundingMatchesStdRoundBitForBit) {
  const double halfway_below = std::nextafter(0.5, 0.0);
  const double doubles[] = {0.0, -0.0, 0.25, -0.25, halfway_below, -halfway_below, 0.5, std::nextafter(0.5, 1.0),
                            1.5, -1.5, 2.5, 3.5, -3.5, 1e15 + 0.5, -1e15 - 0.5, 4503599627370495.5,
                            -4503599627370495.5, 4503599627370496.0, 9007199254740993.0, 1e300, -1e-300,
                            kInf, -kInf, 6.283185307179586 * 1e6 + 0.5};
  const float floats[] = {0.0f, -0.0f, std::nextafter(0.5f, 0.0f), 0.5f, -0.5f, 2.5f, -2.5f, 8388607.5f,
                          -8388607.5f, 8388608.0f, 16777217.0f, 1e30f, -0.3f};
  double (*double_forms[])(double) = {round_half_away, numeric_detail::round_half_away_by_magic<double>,
                                      numeric_detail::round_half_away_by_trunc<double>};
  float (*float_forms[])(float) = {round_half_away, numeric_detail::round_half_away_by_magic<float>,
                                   numeric_detail::round_half_away_by_trunc<float>};
  for (auto round : double_forms) {
    for (double x : doubles) expect_std_round(round, x);
    EXPECT_TRUE(std::isnan(round(kNaN)));
    // The neighbours of n + 1/2 and of n for n = 2^k - 1, in every binade below the whole values.
    for (int k = 0; k <= 53; ++k) {
      const double n = std::ldexp(1.0, k) - 1.0;
      for (double centre : {n, n + 0.5, -n, -n - 0.5}) {
        for (double x : {std::nextafter(centre, -kInf), centre, std::nextafter(centre, kInf)}) expect_std_round(round, x);
      }
    }
  }
  for (auto round : float_forms) {
    for (float x : floats) expect_std_round(round, x);
    EXPECT_TRUE(std::isnan(round(std::numeric_limits<float>::quiet_NaN())));
    for (int k = 0; k <= 24; ++k) {
      const float n = std::ldexp(1.0f, k) - 1.0f;
      constexpr float kFloatInf = std::numeric_limits<float>::infinity();
      for (float centre : {n, n + 0.5f, -n, -n - 0.5f}) {
        for (float x : {std::nextafter(centre, -kFloatInf), centre, std::nextafter(centre, kFloatInf)}) expect_std_round(round, x);
      }
    }
  }
}

// The sign moves as std::copysign and std::signbit move it: zeros, infinities and NaN included.
TEST(Numeric, SignHelpersAreStdCopysignAndSignbit) {
  const double doubles[] = {0.0, -0.0, 1.5, -1.5, kInf, -kInf, kNaN, -kNaN, 5e-324, -5e-324};
  for (double magnitude : doubles) {
    EXPECT_EQ(sign_bit(magnitude), std::signbit(magnitude)) << magnitude;
    for (double sign : doubles) {
      const double ours = copy_sign(magnitude, sign), theirs = std::copysign(magnitude, sign);
      EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << magnitude << " " << sign;
    }
  }
  const float floats[] = {0.0f, -0.0f, 2.5f, -2.5f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::quiet_NaN(), 1e-45f};
  for (float magnitude : floats) {
    EXPECT_EQ(sign_bit(magnitude), std::signbit(magnitude)) << magnitude;
    for (float sign : floats) {
      const float ours = copy_sign(magnitude, sign), theirs = std::copysign(magnitude, sign);
      EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << magnitude << " " << sign;
    }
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
