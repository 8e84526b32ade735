// The vocoders' own atan2 and sincos: IEEE's signs and quadrants, and within two double ulps
// of the C library over the arguments the phase loops see.
#include "sonalith/portable_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace {

using namespace sonalith;

constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance in representable doubles (both finite, same sign or zero).
std::int64_t ulps(double a, double b) {
  std::int64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  if (x < 0) x = std::numeric_limits<std::int64_t>::min() - x;
  if (y < 0) y = std::numeric_limits<std::int64_t>::min() - y;
  return x > y ? x - y : y - x;
}

TEST(PortableMath, Atan2KeepsIeeeSignsAndQuadrants) {
  struct Case { double y, x, angle; } cases[] = {
      {0.0, 0.0, 0.0},         {-0.0, 0.0, -0.0},       {0.0, -0.0, kPi},       {-0.0, -0.0, -kPi},
      {1.0, 0.0, kPi / 2},     {-1.0, 0.0, -kPi / 2},   {0.0, -1.0, kPi},       {-0.0, -1.0, -kPi},
      {1.0, 1.0, kPi / 4},     {1.0, -1.0, 3 * kPi / 4}, {-1.0, -1.0, -3 * kPi / 4}, {-1.0, 1.0, -kPi / 4},
      {2.0, kInf, 0.0},        {2.0, -kInf, kPi},       {kInf, 3.0, kPi / 2},   {-kInf, 3.0, -kPi / 2},
  };
  for (const auto& c : cases) {
    const double a = atan2_f64(c.y, c.x);
    EXPECT_EQ(a, c.angle) << c.y << ", " << c.x;
    EXPECT_EQ(std::signbit(a), std::signbit(c.angle)) << c.y << ", " << c.x;
  }
  EXPECT_TRUE(std::isnan(atan2_f64(std::nan(""), 1.0)));
  EXPECT_TRUE(std::isnan(atan2_f64(1.0, std::nan(""))));
}

TEST(PortableMath, AgreesWithTheLibraryWithinTwoUlps) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), exponent(-30.0, 30.0), angle(-8.0, 8.0);
  std::int64_t worst_atan = 0, worst_sin = 0, worst_cos = 0;
  for (int i = 0; i < 200000; ++i) {
    // Spectra span many decades, and bins near the axes and the diagonals take every branch.
    const double x = unit(random) * std::exp(exponent(random));
    const double y = i % 5 == 0 ? x * (1.0 + 1e-9 * unit(random)) : unit(random) * std::exp(exponent(random));
    worst_atan = std::max(worst_atan, ulps(atan2_f64(y, x), std::atan2(y, x)));
    const double t = angle(random);
    const SinCos sc = sincos_f64(t);
    // Near a zero of sin or cos the relative distance of a correct result grows without bound.
    if (std::fabs(std::sin(t)) > 1e-3) worst_sin = std::max(worst_sin, ulps(sc.sin, std::sin(t)));
    if (std::fabs(std::cos(t)) > 1e-3) worst_cos = std::max(worst_cos, ulps(sc.cos, std::cos(t)));
  }
  EXPECT_LE(worst_atan, 2);
  EXPECT_LE(worst_sin, 2);
  EXPECT_LE(worst_cos, 2);
  EXPECT_TRUE(std::isnan(sincos_f64(kInf).sin));
  EXPECT_TRUE(std::isnan(sincos_f64(std::nan("")).cos));
}

}  // namespace
