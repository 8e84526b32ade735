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

#include "sonalith/numeric.h"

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
// The same with the quadrant left as the (integral) double it was rounded to.
struct ReducedKeepingQuadrant {
  double quadrant;
  double r;
};
inline ReducedKeepingQuadrant reduce_half_pi_keeping_quadrant(double x) {
  constexpr double kTwoOverPi = 0.63661977236758134308;
  constexpr double kPio2Hi = 1.57079632673412561417e+00;
  constexpr double kPio2Mid = 6.07710050650619224932e-11;
  constexpr double kPio2Lo = 2.02226624879595063154e-21;
  const double q = std::nearbyint(x * kTwoOverPi);
  return {q, ((x - q * kPio2Hi) - q * kPio2Mid) - q * kPio2Lo};
}
inline Reduced reduce_half_pi(double x) {
  const auto [q, r] = reduce_half_pi_keeping_quadrant(x);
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

// The phase loops of the key-lock vocoder call these once per bin and frame, where the series
// above would cost several times the library call. Minimax polynomials on the reduced argument
// (fdlibm's coefficients, within about one double ulp), in the same IEEE-exact arithmetic.
namespace portable_detail {

inline double sin_poly(double r) {
  constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                   S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                   S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
  const double z = r * r;
  const double v = z * r;
  const double p = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
  return r + v * (S1 + z * p);
}
inline double cos_poly(double r) {
  constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                   C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                   C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
  const double z = r * r;
  const double w = z * z;
  const double p = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
  const double hz = 0.5 * z;
  const double one_minus = 1.0 - hz;
  // 1 - z/2 + z p, with the rounding error of 1 - z/2 carried into the small terms.
  return one_minus + (((1.0 - one_minus) - hz) + z * p);
}
// atan(t) for 0 <= t <= 1: t itself below 7/16, else reduced around atan(1/2) or atan(1). The
// range is chosen by selects rather than branches (a spectrum's bins land in the three ranges at
// random, and the phase loops then vectorise): every range runs the same operations with its own
// constants, which for the lowest range leave t and the sum as they are, bit for bit.
inline double atan_unit(double t) {
  constexpr double kAtanHalfHi = 4.63647609000806093515e-01, kAtanHalfLo = 2.26987774529616870924e-17;
  constexpr double kAtanOneHi = 7.85398163397448278999e-01, kAtanOneLo = 3.06161699786838301793e-17;
  constexpr double A0 = 3.33333333333329318027e-01, A1 = -1.99999999998764832476e-01,
                   A2 = 1.42857142725034663711e-01, A3 = -1.11111104054623557880e-01,
                   A4 = 9.09088713343650656196e-02, A5 = -7.69187620504482999495e-02,
                   A6 = 6.66107313738753120669e-02, A7 = -5.83357013379057348645e-02,
                   A8 = 4.97687799461593236017e-02, A9 = -3.65315727442169155270e-02,
                   A10 = 1.62858201153657823623e-02;
  const bool one = t >= 0.6875;
  const bool half = !one && t >= 0.4375;
  // (scale * t - shift) / (base + t * slope): (t - 1) / (1 + t), (2t - 1) / (2 + t), or t / 1.
  const double scale = half ? 2.0 : 1.0;
  const double shift = one || half ? 1.0 : 0.0;
  const double slope = shift;
  const double hi = one ? kAtanOneHi : half ? kAtanHalfHi : 0.0;
  const double lo = one ? kAtanOneLo : half ? kAtanHalfLo : 0.0;
  t = (scale * t - shift) / (scale + t * slope);
  const double z = t * t;
  const double w = z * z;
  const double odd = z * (A0 + w * (A2 + w * (A4 + w * (A6 + w * (A8 + w * A10)))));
  const double even = w * (A1 + w * (A3 + w * (A5 + w * (A7 + w * A9))));
  // With hi = lo = 0 this is t - t * (odd + even) exactly (IEEE subtraction is antisymmetric).
  return hi - ((t * (odd + even) - lo) - t);
}

}  // namespace portable_detail

struct SinCos {
  double sin;
  double cos;
};

// sin and cos of one angle, for |x| below about 1e9 (NaN otherwise, and for non-finite x). The
// quadrant picks and signs the two polynomials by selects, so a loop of these vectorises.
inline SinCos sincos_f64(double x) {
  const bool in_range = std::fabs(x) < 1e9;
  const auto [q, r] = portable_detail::reduce_half_pi_keeping_quadrant(in_range ? x : 0.0);
  const double s = portable_detail::sin_poly(r), c = portable_detail::cos_poly(r);
  // The quadrant modulo 4, in double: exact below 1e9, and no lane leaves the vector registers
  // for an integer conversion.
  const double quadrant = q - 4.0 * std::floor(q * 0.25);
  const bool odd = quadrant == 1.0 || quadrant == 3.0;
  double sin = odd ? c : s, cos = odd ? s : c;
  // The signs by flipping the sign bit (what negation does), a mask and an exclusive or per
  // lane, where a select of the negated value costs three vector operations more.
  sin = flip_sign_if(sin, quadrant >= 2.0);
  cos = flip_sign_if(cos, quadrant == 1.0 || quadrant == 2.0);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  return {in_range ? sin : kNaN, in_range ? cos : kNaN};
}

// The angle of (x, y) in [-pi, pi], with IEEE atan2's signs for zeros: atan2(+-0, +0) = +-0,
// atan2(+-0, -0) = +-pi. Two infinities give NaN; a NaN argument gives NaN.
inline double atan2_f64(double y, double x) {
  constexpr double kPi = 3.14159265358979311600e+00, kPiLo = 1.22464679914735317720e-16;
  constexpr double kHalfPi = 1.57079632679489655800e+00, kHalfPiLo = 6.12323399573676603587e-17;
  const double ax = std::fabs(x), ay = std::fabs(y);
  // The octant by selects, not branches (see atan_unit): the smaller over the larger magnitude,
  // then reflected about pi/4 and about the y axis where the point lies there.
  const bool steep = ay > ax;
  const double ratio = steep ? ax / ay : ay / ax;  // NaN for two infinities and for 0 / 0
  double a = portable_detail::atan_unit(ratio);
  a = steep ? kHalfPi - (a - kHalfPiLo) : a;
  a = !steep && ax == 0.0 ? 0.0 : a;
  a = sign_bit(x) ? kPi - (a - kPiLo) : a;
  a = copy_sign(a, y);
  return x != x || y != y ? x + y : a;
}

inline float cos_f32(float x) { return static_cast<float>(cos_f64(static_cast<double>(x))); }
inline float sin_f32(float x) { return static_cast<float>(sin_f64(static_cast<double>(x))); }
inline float exp_f32(float x) { return static_cast<float>(exp_f64(static_cast<double>(x))); }
inline float exp2_f32(float x) {
  constexpr double kLn2 = 0.69314718055994530942;
  return static_cast<float>(exp_f64(static_cast<double>(x) * kLn2));
}

}  // namespace sonalith
