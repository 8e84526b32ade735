// Four lanes of a scalar type in the compilers' vector type, for the loops that the plain form
// leaves scalar in some builds (the WebAssembly one): 128-bit vectors for float (simd128 there,
// SSE natively). Each lane rounds exactly as the scalar operation would, so every build computes
// the same bits.
#pragma once

#include <cstring>

namespace sonalith {

template <typename T>
struct FourLanes {
  typedef T type __attribute__((vector_size(4 * sizeof(T))));
};
template <typename T>
using Lanes = typename FourLanes<T>::type;

// Four consecutive values into lanes (through a reference: a vector of four doubles returned by
// value draws GCC's note on the AVX calling convention).
template <typename V, typename T>
void load_lanes(V& v, const T* p) {
  std::memcpy(&v, p, sizeof v);
}

// out[j] holds lane j of v0 ... v3, in that order.
template <typename V>
void transpose4(const V& v0, const V& v1, const V& v2, const V& v3, V (&out)[4]) {
  const V a = __builtin_shufflevector(v0, v1, 0, 4, 1, 5), b = __builtin_shufflevector(v0, v1, 2, 6, 3, 7);
  const V c = __builtin_shufflevector(v2, v3, 0, 4, 1, 5), d = __builtin_shufflevector(v2, v3, 2, 6, 3, 7);
  out[0] = __builtin_shufflevector(a, c, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(a, c, 2, 3, 6, 7);
  out[2] = __builtin_shufflevector(b, d, 0, 1, 4, 5);
  out[3] = __builtin_shufflevector(b, d, 2, 3, 6, 7);
}

}  // namespace sonalith
