// Numeric helpers shared by every part of the program that turns floats into integers or
// narrows precision. The rules are fixed so the native and WebAssembly builds agree bit for bit:
// halves round away from zero, float-to-integer conversions saturate and map NaN to 0, and the
// min/max helpers say what they do with NaN instead of inheriting std::min's argument order.
//
// Thread-safe: yes (pure functions). Realtime-safe: yes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace sonalith {

// std::copysign and std::signbit as the bit operations they are defined as, so the same bits for
// every argument (NaN and zeros included). WebAssembly's vector instructions have no lane-wise
// copysign: the library call takes each lane out of the vector and puts it back, which in the
// per-bin phase loops cost more than the arithmetic around it; masks stay in the vector.
namespace numeric_detail {
template <typename F>
using BitsOf = std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>;
template <typename To, typename From>
inline To reinterpret(From x) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &x, sizeof to);
  return to;
}
}  // namespace numeric_detail
template <typename F>
inline F copy_sign(F magnitude, F sign) {
  static_assert(std::is_floating_point_v<F> && (sizeof(F) == 4 || sizeof(F) == 8));
  using Bits = numeric_detail::BitsOf<F>;
  constexpr Bits kSign = Bits{1} << (8 * sizeof(F) - 1);
  const Bits m = numeric_detail::reinterpret<Bits>(magnitude), s = numeric_detail::reinterpret<Bits>(sign);
  return numeric_detail::reinterpret<F>(static_cast<Bits>((m & ~kSign) | (s & kSign)));
}
// -x where `flip` holds, else x: the same bits as the select, NaN and zeros included.
template <typename F>
inline F flip_sign_if(F x, bool flip) {
  static_assert(std::is_floating_point_v<F> && (sizeof(F) == 4 || sizeof(F) == 8));
  using Bits = numeric_detail::BitsOf<F>;
  const Bits sign = static_cast<Bits>(static_cast<Bits>(flip) << (8 * sizeof(F) - 1));
  return numeric_detail::reinterpret<F>(static_cast<Bits>(numeric_detail::reinterpret<Bits>(x) ^ sign));
}
template <typename F>
inline bool sign_bit(F x) {
  static_assert(std::is_floating_point_v<F> && (sizeof(F) == 4 || sizeof(F) == 8));
  return (numeric_detail::reinterpret<numeric_detail::BitsOf<F>>(x) >> (8 * sizeof(F) - 1)) != 0;
}

// Rounds to the nearest integer value, halves away from zero: std::round's result, bit for bit
// (the sign of a zero included), without its library call, so the per-bin phase loops inline
// and vectorise it. Two forms with the same results, each the cheaper one where it is built:
//   - by the magic number: adding and taking away 2^52 (2^23 in single precision) rounds to the
//     nearest integer with halves to even in the default rounding mode; a half that went to even
//     is then pushed away from zero. Values at or beyond 2^52 are whole already, and NaN stays NaN.
//     Plain additions and compares, for targets without a truncating instruction (x86-64's base).
//   - by truncation: x plus the largest value below one half, with x's sign, truncated. A fraction
//     below one half stays below the next integer (the sum lies under the representable value just
//     below it), one half or more reaches it (one half exactly rounds the sum up to it), and whole
//     values from 2^52 (2^23) on absorb the addend. One instruction where the target truncates
//     (WebAssembly, lane by lane in its vectors too): about a third of the magic number's work.
namespace numeric_detail {
template <typename F>
inline F round_half_away_by_magic(F x) {
  constexpr F whole = sizeof(F) == 8 ? F(4503599627370496.0) : F(8388608.0);
  const F magic = copy_sign(whole, x);
  const F even = (x + magic) - magic;
  const F away = std::fabs(x - even) == F(0.5) ? x + copy_sign(F(0.5), x) : even;
  // Selects rather than branches, so the phase loops that call this vectorise.
  return std::fabs(x) < whole ? copy_sign(away, x) : x;
}
template <typename F>
inline F round_half_away_by_trunc(F x) {
  constexpr F kBelowHalf = F(0.5) - std::numeric_limits<F>::epsilon() / F(4);
  return std::trunc(x + copy_sign(kBelowHalf, x));
}
}  // namespace numeric_detail
#if defined(__wasm__)
inline double round_half_away(double x) { return numeric_detail::round_half_away_by_trunc(x); }
inline float round_half_away(float x) { return numeric_detail::round_half_away_by_trunc(x); }
#else
inline double round_half_away(double x) { return numeric_detail::round_half_away_by_magic(x); }
inline float round_half_away(float x) { return numeric_detail::round_half_away_by_magic(x); }
#endif

// Converts a float to the integer type I, saturating at I's range; NaN gives 0.
template <typename I, typename F>
constexpr I saturate_cast(F x) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (x != x) return I{0};
  // The bounds as F: for 64-bit integers max() is not representable and rounds up to 2^63 or
  // 2^64, so ">=" is the right comparison for the upper end.
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// Rounds (halves away from zero), then saturates into I.
template <typename I, typename F>
constexpr I round_to(F x) {
  return saturate_cast<I>(round_half_away(x));
}

// min/max that return the other argument when one is NaN (NaN only when both are).
template <typename F>
constexpr F nan_min(F a, F b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
template <typename F>
constexpr F nan_max(F a, F b) {
  if (a != a) return b;
  if (b != b) return a;
  return b > a ? b : a;
}

// Clamps into [lo, hi]; NaN gives `nan_value` (lo unless stated), never passes through.
template <typename F>
constexpr F clamp_finite(F x, F lo, F hi, F nan_value) {
  if (x != x) return nan_value;
  return x < lo ? lo : (x > hi ? hi : x);
}
template <typename F>
constexpr F clamp_finite(F x, F lo, F hi) {
  return clamp_finite(x, lo, hi, lo);
}

// Explicit narrowing of a 64-bit float to 32 bits (round to nearest), so every place where the
// precision drops is visible in the code.
constexpr float f32(double x) { return static_cast<float>(x); }
// Explicit widening, the counterpart used in mixed-precision formulas.
constexpr double f64(float x) { return static_cast<double>(x); }

}  // namespace sonalith
