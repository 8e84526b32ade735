#include "sonalith/fft.h"

#include <array>
#include <cmath>
#include <mutex>

namespace sonalith {

namespace {

constexpr bool is_supported_size(std::size_t n) {
  return n >= 512 && n <= 4096 && (n & (n - 1)) == 0;
}

template <typename T>
struct PlanCache {
  std::mutex lock;
  std::array<std::weak_ptr<const Fft<T>>, 13> by_log2;  // index log2(n)
};

template <typename T>
PlanCache<T>& plan_cache() {
  static PlanCache<T> cache;
  return cache;
}

}  // namespace

template <typename T>
Fft<T>::Fft(std::size_t n) : n_(n) {
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = 0;
    for (unsigned b = 0; b < bits; ++b) j |= ((i >> b) & 1u) << (bits - 1 - b);
    if (i < j) {
      swaps_.push_back(static_cast<std::uint32_t>(i));
      swaps_.push_back(static_cast<std::uint32_t>(j));
    }
  }
  twiddle_.resize(n / 2);
  const double step = -2.0 * 3.14159265358979323846 / static_cast<double>(n);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double a = step * static_cast<double>(k);
    twiddle_[k] = {static_cast<T>(std::cos(a)), static_cast<T>(std::sin(a))};
  }
}

template <typename T>
std::shared_ptr<const Fft<T>> Fft<T>::plan(std::size_t n) {
  if (!is_supported_size(n)) return nullptr;
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  auto& cache = plan_cache<T>();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (auto existing = cache.by_log2[bits].lock()) return existing;
  auto made = std::make_shared<const Fft<T>>(n);
  cache.by_log2[bits] = made;
  return made;
}

template <typename T>
void Fft<T>::transform(std::complex<T>* data, bool inverse) const {
  // Work on interleaved re/im scalars: std::complex multiplication carries NaN/inf handling that
  // the compiler cannot drop without -ffast-math.
  T* x = reinterpret_cast<T*>(data);
  const std::size_t n = n_;
  for (std::size_t s = 0; s < swaps_.size(); s += 2) {
    const std::size_t i = swaps_[s], j = swaps_[s + 1];
    std::swap(x[2 * i], x[2 * j]);
    std::swap(x[2 * i + 1], x[2 * j + 1]);
  }
  const T sign = inverse ? T(-1) : T(1);  // conjugate twiddles for the inverse

  // First two stages as one radix-4 pass over groups of four (no twiddle products).
  for (std::size_t i = 0; i < n; i += 4) {
    T* p = x + 2 * i;
    const T ar = p[0] + p[2], ai = p[1] + p[3];
    const T br = p[0] - p[2], bi = p[1] - p[3];
    const T cr = p[4] + p[6], ci = p[5] + p[7];
    const T dr = p[4] - p[6], di = p[5] - p[7];
    // d times -i (forward) or +i (inverse)
    const T er = sign * di, ei = -sign * dr;
    p[0] = ar + cr; p[1] = ai + ci;
    p[4] = ar - cr; p[5] = ai - ci;
    p[2] = br + er; p[3] = bi + ei;
    p[6] = br - er; p[7] = bi - ei;
  }

  const T* tw = reinterpret_cast<const T*>(twiddle_.data());
  for (std::size_t len = 8; len <= n; len <<= 1) {
    const std::size_t half = len >> 1;
    const std::size_t stride = n / len;  // twiddle index step
    for (std::size_t start = 0; start < n; start += len) {
      T* a = x + 2 * start;
      T* b = a + 2 * half;
      for (std::size_t k = 0; k < half; ++k) {
        const T wr = tw[2 * k * stride];
        const T wi = sign * tw[2 * k * stride + 1];
        const T br = b[2 * k], bi = b[2 * k + 1];
        const T tr = br * wr - bi * wi;
        const T ti = br * wi + bi * wr;
        const T ar = a[2 * k], ai = a[2 * k + 1];
        a[2 * k] = ar + tr;
        a[2 * k + 1] = ai + ti;
        b[2 * k] = ar - tr;
        b[2 * k + 1] = ai - ti;
      }
    }
  }
}

template class Fft<float>;
template class Fft<double>;

}  // namespace sonalith
