// Transcendental functions of our own, so the native and WebAssembly builds compute the same bits.
// glibc's and musl's libm differ in the last bit for some arguments, and one flipped bit in a Hann
// table, a twiddle or a Gaussian weight can flip a discrete decision of the track analysis (a lag,
// a beat, a key). These run only IEEE double additions and multiplications (exact and identical on
// both targets when built without contraction), so their results agree everywhere; the f32
// variants round a double result that is accurate to a few double ulps, which is the correctly
// rounded float for all practical arguments.
//
// Thread-safe: yes (pure functions). Realtime-safe: yes.
#pragma once

#include <cmath>
#include <limits>

namespace sonalith {

namespace portable_detail {

// Taylor series on |r| <= pi/4; 12 terms leave an error below 1e-19.
inline double sin_kernel(double r) {
  const double r2 = r * r;
  double term = r;
  double sum = r;
  for (int k = 1; k <= 12; ++k) {
    term = term * (-r2) / static_cast<double>((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}
inline double cos_kernel(double r) {
  const double r2 = r * r;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= 12; ++k) {
    term = term * (-r2) / static_cast<double>((2 * k - 1) * (2 * k));
    sum += term;
  }
  return sum;
}

// x = q * pi/2 + r with |r| <= pi/4 (Cody-Waite: pi/2 in three parts), for |x| below about 1e9.
struct Reduced {
  long long quadrant;
  double r;
};
inline Reduced reduce_half_pi(double x) {
  constexpr double kTwoOverPi = 0.63661977236758134308;
  constexpr double kPio2Hi = 1.57079632673412561417e+00;
  constexpr double kPio2Mid = 6.07710050650619224932e-11;
  constexpr double kPio2Lo = 2.02226624879595063154e-21;
  const double q = std::nearbyint(x * kTwoOverPi);
  const double r = ((x - q * kPio2Hi) - q * kPio2Mid) - q * kPio2Lo;
  return {static_cast<long long>(q), r};
}

}  // namespace portable_detail

inline double cos_f64(double x) {
  if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
  const auto [q, r] = portable_detail::reduce_half_pi(x);
  switch (q & 3) {
    case 0: return portable_detail::cos_kernel(r);
    case 1: return -portable_detail::sin_kernel(r);
    case 2: return -portable_detail::cos_kernel(r);
    default: return portable_detail::sin_kernel(r);
  }
}

inline double sin_f64(double x) {
  if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
  const auto [q, r] = portable_detail::reduce_half_pi(x);
  switch (q & 3) {
    case 0: return portable_detail::sin_kernel(r);
    case 1: return portable_detail::cos_kernel(r);
    case 2: return -portable_detail::sin_kernel(r);
    default: return -portable_detail::cos_kernel(r);
  }
}

// e^x in double: x = k ln2 + r, |r| <= ln2/2, Taylor series of e^r, scaled by 2^k exactly.
inline double exp_f64(double x) {
  if (x != x) return x;
  if (x > 709.78) return std::numeric_limits<double>::infinity();
  if (x < -745.2) return 0.0;
  constexpr double kInvLn2 = 1.44269504088896338700;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  const double k = std::nearbyint(x * kInvLn2);
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;
  double term = 1.0;
  double sum = 1.0;
  for (int i = 1; i <= 16; ++i) {
    term = term * r / static_cast<double>(i);
    sum += term;
  }
  return std::ldexp(sum, static_cast<int>(k));
}

inline float cos_f32(float x) { return static_cast<float>(cos_f64(static_cast<double>(x))); }
inline float exp_f32(float x) { return static_cast<float>(exp_f64(static_cast<double>(x))); }
inline float exp2_f32(float x) {
  constexpr double kLn2 = 0.69314718055994530942;
  return static_cast<float>(exp_f64(static_cast<double>(x) * kLn2));
}

}  // namespace sonalith
