#include "sonalith/fft.h"

#include "sonalith/portable_math.h"

#include "lanes.h"

#include <array>
#include <cmath>
#include <cstring>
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

// The points k ... k + 3 of an interleaved spectrum of h points (a) and their mirrors h - k ...
// h - k - 3 (b), lane t holding k + t and h - k - t, for the real transforms' twiddle steps. A
// step reads each pair and writes it back, the pairs of different k apart, except k = h/2, which
// is its own mirror: there the scalar step's last writes, b's, are the ones that stay, so b is
// stored after a.
template <typename T>
struct Mirrored {
  using V = Lanes<T>;
  V ar, ai, br, bi;

  Mirrored(const T* data, std::size_t h, std::size_t k) {
    V a_lo, a_hi, b_lo, b_hi;
    load_lanes(a_lo, data + 2 * k);
    load_lanes(a_hi, data + 2 * k + 4);
    load_lanes(b_lo, data + 2 * (h - k - 3));
    load_lanes(b_hi, data + 2 * (h - k - 3) + 4);
    ar = __builtin_shufflevector(a_lo, a_hi, 0, 2, 4, 6);
    ai = __builtin_shufflevector(a_lo, a_hi, 1, 3, 5, 7);
    br = __builtin_shufflevector(b_lo, b_hi, 6, 4, 2, 0);
    bi = __builtin_shufflevector(b_lo, b_hi, 7, 5, 3, 1);
  }
  void store(T* data, std::size_t h, std::size_t k) const {
    const V a_lo = __builtin_shufflevector(ar, ai, 0, 4, 1, 5), a_hi = __builtin_shufflevector(ar, ai, 2, 6, 3, 7);
    const V b_lo = __builtin_shufflevector(br, bi, 3, 7, 2, 6), b_hi = __builtin_shufflevector(br, bi, 1, 5, 0, 4);
    std::memcpy(data + 2 * k, &a_lo, sizeof a_lo);
    std::memcpy(data + 2 * k + 4, &a_hi, sizeof a_hi);
    std::memcpy(data + 2 * (h - k - 3), &b_lo, sizeof b_lo);
    std::memcpy(data + 2 * (h - k - 3) + 4, &b_hi, sizeof b_hi);
  }
};

// rows[t][j] = v[j][t] for j < 8: eight vectors of four lanes written as four rows of eight.
template <typename V, typename T>
void store_transposed(const V* v, T* const* rows) {
  for (std::size_t half = 0; half < 8; half += 4) {
    V row[4];
    transpose4(v[half], v[half + 1], v[half + 2], v[half + 3], row);
    for (std::size_t t = 0; t < 4; ++t) std::memcpy(rows[t] + half, &row[t], sizeof row[t]);
  }
}

// One radix-2 step over `half` butterflies: (a, b) -> (a + w b, a - w b).
template <typename T>
void butterfly2(T* __restrict ar, T* __restrict ai, T* __restrict br, T* __restrict bi,
                const T* __restrict wr, const T* __restrict wi, std::size_t half) {
  for (std::size_t k = 0; k < half; ++k) {
    const T tr = br[k] * wr[k] - bi[k] * wi[k];
    const T ti = br[k] * wi[k] + bi[k] * wr[k];
    const T xr = ar[k], xi = ai[k];
    ar[k] = xr + tr;
    ai[k] = xi + ti;
    br[k] = xr - tr;
    bi[k] = xi - ti;
  }
}

// Two radix-2 steps fused: four sub-transforms of size q (at r0..r3) become one of size 4q.
// w1 = e^(-2*pi*i*k/(2q)), w2 = e^(-2*pi*i*k/(4q)); the twiddle of k + q is -i * w2.
template <typename T>
void butterfly4(T* __restrict r0, T* __restrict i0, T* __restrict r1, T* __restrict i1,
                T* __restrict r2, T* __restrict i2, T* __restrict r3, T* __restrict i3,
                const T* __restrict w1r, const T* __restrict w1i, const T* __restrict w2r,
                const T* __restrict w2i, std::size_t q) {
  for (std::size_t k = 0; k < q; ++k) {
    const T ar = r1[k] * w1r[k] - i1[k] * w1i[k];
    const T ai = r1[k] * w1i[k] + i1[k] * w1r[k];
    const T cr = r3[k] * w1r[k] - i3[k] * w1i[k];
    const T ci = r3[k] * w1i[k] + i3[k] * w1r[k];
    const T b0r = r0[k] + ar, b0i = i0[k] + ai;
    const T b1r = r0[k] - ar, b1i = i0[k] - ai;
    const T b2r = r2[k] + cr, b2i = i2[k] + ci;
    const T b3r = r2[k] - cr, b3i = i2[k] - ci;
    const T tr = b2r * w2r[k] - b2i * w2i[k];
    const T ti = b2r * w2i[k] + b2i * w2r[k];
    const T ur = b3r * w2r[k] - b3i * w2i[k];
    const T ui = b3r * w2i[k] + b3i * w2r[k];
    // -i * (ur + i ui) = ui - i ur
    r0[k] = b0r + tr;
    i0[k] = b0i + ti;
    r2[k] = b0r - tr;
    i2[k] = b0i - ti;
    r1[k] = b1r + ui;
    i1[k] = b1i - ur;
    r3[k] = b1r - ui;
    i3[k] = b1i + ur;
  }
}

}  // namespace

template <typename T>
Fft<T>::Fft(std::size_t n) : n_(n) {
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  reversed_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = 0;
    for (unsigned b = 0; b < bits; ++b) j |= ((i >> b) & 1u) << (bits - 1 - b);
    reversed_[i] = static_cast<std::uint32_t>(j);
  }
  for (std::size_t len = 8; len <= n; len <<= 1) {
    const double step = -2.0 * 3.14159265358979323846 / static_cast<double>(len);
    for (std::size_t k = 0; k < len / 2; ++k) {
      const double a = step * static_cast<double>(k);
      // Our own cos and sin: the libm of the WebAssembly build rounds some of these differently.
      twiddle_re_.push_back(static_cast<T>(cos_f64(a)));
      twiddle_im_.push_back(static_cast<T>(sin_f64(a)));
    }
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
void Fft<T>::transform(std::complex<T>* data, bool inverse, std::size_t n) const {
  // Interleaved re/im scalars in and out; split arrays inside so every stage's inner loop is a
  // plain vectorisable loop over contiguous reals, imaginaries and twiddles. A transform of n_/2
  // points reads the permutation at even positions (the bit reversal of 2i in n_ points is that
  // of i in n_/2) and the twiddles of its stages, which come first in the tables.
  T* x = reinterpret_cast<T*>(data);
  const std::size_t rev_step = n_ / n;
  alignas(64) T re[kMaxSize];
  alignas(64) T im[kMaxSize];
  const T conj = inverse ? T(-1) : T(1);  // inverse(x) = conj(forward(conj(x)))
  const std::uint32_t* rev = reversed_.data();

  // Load through the bit-reversal permutation and run the first three stages (sizes 2, 4, 8) as
  // one radix-8 step per group of eight, so the split arrays are written once. Four groups go
  // through the step at once, one per vector lane, every lane running the scalar step's operations
  // in its order (so the bits are those of one group at a time). They are the groups whose inputs
  // lie side by side: group rev(c + t) (for c + t < n/8, rev(c + t) is a multiple of eight) reads
  // position j from c + t + rev3(j) * n/8, so lane t of each load is the next complex point.
  using V = Lanes<T>;
  constexpr std::size_t kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const std::size_t eighth = n / 8;
  const T s8r = twiddle_re_[1], s8i = twiddle_im_[1];  // e^(-i*pi/4)
  const T t8r = twiddle_re_[3], t8i = twiddle_im_[3];  // e^(-3i*pi/4)
  for (std::size_t c = 0; c < eighth; c += 4) {
    V ar[8], ai[8];
    for (std::size_t j = 0; j < 8; ++j) {
      const T* p = x + 2 * (c + kRev3[j] * eighth);
      V lo, hi;
      load_lanes(lo, p);
      load_lanes(hi, p + 4);
      ar[j] = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
      ai[j] = conj * __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
    }
    // size 2
    V br[8], bi[8];
    for (std::size_t j = 0; j < 8; j += 2) {
      br[j] = ar[j] + ar[j + 1];
      bi[j] = ai[j] + ai[j + 1];
      br[j + 1] = ar[j] - ar[j + 1];
      bi[j + 1] = ai[j] - ai[j + 1];
    }
    // size 4: twiddles 1 and -i
    V cr[8], ci[8];
    for (std::size_t j = 0; j < 8; j += 4) {
      cr[j] = br[j] + br[j + 2];
      ci[j] = bi[j] + bi[j + 2];
      cr[j + 2] = br[j] - br[j + 2];
      ci[j + 2] = bi[j] - bi[j + 2];
      // -i * (r + i m) = m - i r
      cr[j + 1] = br[j + 1] + bi[j + 3];
      ci[j + 1] = bi[j + 1] - br[j + 3];
      cr[j + 3] = br[j + 1] - bi[j + 3];
      ci[j + 3] = bi[j + 1] + br[j + 3];
    }
    // size 8: twiddles 1, e^(-i*pi/4), -i, e^(-3i*pi/4)
    V r[8], m[8];
    r[0] = cr[0] + cr[4];
    m[0] = ci[0] + ci[4];
    r[4] = cr[0] - cr[4];
    m[4] = ci[0] - ci[4];
    {
      const V tr = cr[5] * s8r - ci[5] * s8i, ti = cr[5] * s8i + ci[5] * s8r;
      r[1] = cr[1] + tr;
      m[1] = ci[1] + ti;
      r[5] = cr[1] - tr;
      m[5] = ci[1] - ti;
    }
    r[2] = cr[2] + ci[6];
    m[2] = ci[2] - cr[6];
    r[6] = cr[2] - ci[6];
    m[6] = ci[2] + cr[6];
    {
      const V tr = cr[7] * t8r - ci[7] * t8i, ti = cr[7] * t8i + ci[7] * t8r;
      r[3] = cr[3] + tr;
      m[3] = ci[3] + ti;
      r[7] = cr[3] - tr;
      m[7] = ci[3] - ti;
    }
    // Lane t holds group rev(c + t)'s eight points: turned into rows, one per group.
    T* groups[4];
    for (std::size_t t = 0; t < 4; ++t) groups[t] = re + rev[(c + t) * rev_step];
    store_transposed(r, groups);
    for (std::size_t t = 0; t < 4; ++t) groups[t] = im + rev[(c + t) * rev_step];
    store_transposed(m, groups);
  }

  // Stage len's twiddles start at len/2 - 4 in the tables (stages 8, 16, ... stored in turn).
  const auto stage_re = [&](std::size_t len) { return twiddle_re_.data() + (len / 2 - 4); };
  const auto stage_im = [&](std::size_t len) { return twiddle_im_.data() + (len / 2 - 4); };
  std::size_t len = 16;
  unsigned stages = 0;
  for (std::size_t l = 16; l <= n; l <<= 1) ++stages;
  if (stages % 2 == 1) {  // one radix-2 stage, so the rest pair up
    const std::size_t half = len >> 1;
    for (std::size_t start = 0; start < n; start += len) {
      butterfly2(re + start, im + start, re + start + half, im + start + half, stage_re(len),
                 stage_im(len), half);
    }
    len <<= 1;
  }
  for (; len * 2 <= n; len <<= 2) {
    const std::size_t q = len >> 1;
    for (std::size_t start = 0; start < n; start += 4 * q) {
      T* r = re + start;
      T* i = im + start;
      butterfly4(r, i, r + q, i + q, r + 2 * q, i + 2 * q, r + 3 * q, i + 3 * q, stage_re(len),
                 stage_im(len), stage_re(len * 2), stage_im(len * 2), q);
    }
  }

  // Interleaved again, four points at a time.
  for (std::size_t i = 0; i < n; i += 4) {
    V r, m;
    load_lanes(r, re + i);
    load_lanes(m, im + i);
    m = conj * m;
    const V lo = __builtin_shufflevector(r, m, 0, 4, 1, 5), hi = __builtin_shufflevector(r, m, 2, 6, 3, 7);
    std::memcpy(x + 2 * i, &lo, sizeof lo);
    std::memcpy(x + 2 * i + 4, &hi, sizeof hi);
  }
}

template <typename T>
void Fft<T>::forward_real(T* data) const {
  // The n reals as n/2 complex points z[j] = x[2j] + i x[2j+1]; from their transform Z, the even
  // and odd samples' transforms are E[k] = (Z[k] + conj Z[h-k]) / 2 and O[k] = (Z[k] - conj
  // Z[h-k]) / 2i, and X[k] = E[k] + W^k O[k], X[h-k] = conj(E[k] - W^k O[k]) with W = e^(-2 pi i/n).
  // Four k at a time, one per lane (see Mirrored).
  using V = Lanes<T>;
  const std::size_t h = n_ / 2;
  transform(reinterpret_cast<std::complex<T>*>(data), false, h);
  const T* wr = twiddle_re_.data() + (n_ / 2 - 4);  // the last stage's: e^(-2 pi i k/n), k < n/2
  const T* wi = twiddle_im_.data() + (n_ / 2 - 4);
  const T z0r = data[0], z0i = data[1];
  data[0] = z0r + z0i;
  data[1] = T(0);
  data[2 * h] = z0r - z0i;
  data[2 * h + 1] = T(0);
  for (std::size_t k = 1; k <= h / 2; k += 4) {
    Mirrored<T> p(data, h, k);
    V w_r, w_i;
    load_lanes(w_r, wr + k);
    load_lanes(w_i, wi + k);
    const V er = T(0.5) * (p.ar + p.br), ei = T(0.5) * (p.ai - p.bi);
    const V orr = T(0.5) * (p.ai + p.bi), oi = T(0.5) * (p.br - p.ar);
    const V tr = orr * w_r - oi * w_i, ti = orr * w_i + oi * w_r;
    p.ar = er + tr;
    p.ai = ei + ti;
    p.br = er - tr;
    p.bi = ti - ei;
    p.store(data, h, k);
  }
}

template <typename T>
void Fft<T>::inverse_real(T* data) const {
  // The forward steps undone: E[k] = X[k] + conj X[h-k], O[k] = (X[k] - conj X[h-k]) W^-k (each
  // twice the true value, so the n/2-point inverse comes out n times the signal, as inverse()
  // does), and Z[k] = E[k] + i O[k]; the imaginary parts of X[0] and X[h] are taken as 0. Four k
  // at a time, as forward_real.
  using V = Lanes<T>;
  const std::size_t h = n_ / 2;
  const T* wr = twiddle_re_.data() + (n_ / 2 - 4);
  const T* wi = twiddle_im_.data() + (n_ / 2 - 4);
  const T x0 = data[0], xh = data[2 * h];
  data[0] = x0 + xh;
  data[1] = x0 - xh;
  for (std::size_t k = 1; k <= h / 2; k += 4) {
    Mirrored<T> p(data, h, k);
    V w_r, w_i;
    load_lanes(w_r, wr + k);
    load_lanes(w_i, wi + k);
    const V er = p.ar + p.br, ei = p.ai - p.bi;
    const V dr = p.ar - p.br, di = p.ai + p.bi;
    // (dr + i di) * conj(W^k)
    const V orr = dr * w_r + di * w_i, oi = di * w_r - dr * w_i;
    // Z[k] = E + i O, Z[h-k] = conj(E) + i conj(O)
    p.ar = er - oi;
    p.ai = ei + orr;
    p.br = er + oi;
    p.bi = orr - ei;
    p.store(data, h, k);
  }
  transform(reinterpret_cast<std::complex<T>*>(data), true, h);
}

template class Fft<float>;
template class Fft<double>;

}  // namespace sonalith
