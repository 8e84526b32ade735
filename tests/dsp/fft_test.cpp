/*
 * Holds the fast transform to a slow direct DFT, in float and in double, for the complex and the
 * real entry points. Each test takes a plan for one size, runs it in place on a copy or a packed
 * buffer, and compares the result with the reference or with the original input. Inputs come from
 * fixed seeds, so a failure repeats. Errors against the reference are divided by sqrt(N), which
 * lets one tolerance per precision serve all sizes.
 */
#include "sonalith/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

using sonalith::Fft;

// Direct O(N^2) DFT in long double: the reference the fast transform is held to.
template <typename T>
std::vector<std::complex<T>> naive_dft(const std::vector<std::complex<T>>& x, int sign) {
  // A sign of -1 gives the forward transform and +1 the inverse; neither is scaled by 1/N, which
  // matches what the plans return.
  const std::size_t n = x.size();
  std::vector<long double> c(n), s(n);
  for (std::size_t m = 0; m < n; ++m) {
    const long double a = sign * 2.0L * 3.14159265358979323846264338327950288L *
                          static_cast<long double>(m) / static_cast<long double>(n);
    c[m] = std::cos(a);
    s[m] = std::sin(a);
  }
  std::vector<std::complex<T>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // The twiddle factors repeat every n steps, so reducing j * k as an integer picks the exact
      // table entry and avoids the rounding of large angles: for n = 512, 100 * 10 becomes 488.
      const std::size_t m = (j * k) % n;
      const long double xr = x[j].real(), xi = x[j].imag();
      re += xr * c[m] - xi * s[m];
      im += xr * s[m] + xi * c[m];
    }
    out[k] = {static_cast<T>(re), static_cast<T>(im)};
  }
  return out;
}

template <typename T>
std::vector<std::complex<T>> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<std::complex<T>> x(n);
  for (auto& v : x) v = {static_cast<T>(d(rng)), static_cast<T>(d(rng))};
  return x;
}

// Largest distance between matching elements; b must be at least as long as a.
template <typename T>
double max_error(const std::vector<std::complex<T>>& a, const std::vector<std::complex<T>>& b) {
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, double(std::abs(a[i] - b[i])));
  return e;
}

template <typename T>
class FftTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FftTest, Precisions);

TYPED_TEST(FftTest, MatchesDirectDftInBothDirectionsAtEverySize) {
  using T = TypeParam;
  // Relative to sqrt(N) * |x|: float loses a few bits per stage, double stays near 1e-15.
  const double tolerance = (std::is_same_v<T, float> ? 2e-5 : 1e-12);
  for (std::size_t n : {512u, 1024u, 2048u, 4096u}) {
    const auto plan = Fft<T>::plan(n);
    ASSERT_TRUE(plan);
    const auto x = random_signal<T>(n, static_cast<unsigned>(n));
    for (int sign : {-1, +1}) {
      // The transform overwrites its buffer, and x is still needed for the reference.
      auto y = x;
      if (sign < 0) plan->forward(y.data()); else plan->inverse(y.data());
      const auto ref = naive_dft(x, sign);
      EXPECT_LT(max_error(y, ref) / std::sqrt(double(n)), tolerance) << "n=" << n << " sign=" << sign;
    }
  }
}

TYPED_TEST(FftTest, InverseOfForwardIsNTimesTheInput) {
  using T = TypeParam;
  const auto plan = Fft<T>::plan(2048);
  const auto x = random_signal<T>(2048, 7);
  auto y = x;
  plan->forward(y.data());
  plan->inverse(y.data());
  // A forward and inverse pair multiplies the signal by N, so the test divides that out before
  // comparing.
  for (auto& v : y) v /= static_cast<T>(2048);
  EXPECT_LT(max_error(x, y), (std::is_same_v<T, float> ? 1e-5 : 1e-13));
}

TYPED_TEST(FftTest, RealTransformsAgreeWithTheComplexOnesAtEverySize) {
  using T = TypeParam;
  const double tolerance = (std::is_same_v<T, float> ? 2e-5 : 1e-12);
  for (std::size_t n : {512u, 1024u, 2048u, 4096u}) {
    const auto plan = Fft<T>::plan(n);
    auto x = random_signal<T>(n, static_cast<unsigned>(n) + 1);
    // With the imaginary parts cleared, the complex reference describes the same real signal that
    // forward_real receives.
    for (auto& v : x) v = {v.real(), T(0)};
    const auto ref = naive_dft(x, -1);
    // The n real samples are replaced in place by n / 2 + 1 complex bins stored as real and
    // imaginary pairs, hence two extra values: 512 samples become 257 bins, or 514 values.
    std::vector<T> data(n + 2);
    for (std::size_t j = 0; j < n; ++j) data[j] = x[j].real();
    plan->forward_real(data.data());
    std::vector<std::complex<T>> bins(n / 2 + 1), want(ref.begin(), ref.begin() + n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) bins[k] = {data[2 * k], data[2 * k + 1]};
    EXPECT_LT(max_error(bins, want) / std::sqrt(double(n)), tolerance) << "forward n=" << n;
    // A Hermitian spectrum given by its lower half comes back as the real signal, n times (DC and
    // Nyquist carry stray imaginary parts, which must be ignored).
    auto spectrum = random_signal<T>(n / 2 + 1, static_cast<unsigned>(n) + 2);
    std::vector<std::complex<T>> full(n);
    for (std::size_t k = 0; k <= n / 2; ++k) full[k] = spectrum[k];
    full[0].imag(T(0));
    full[n / 2].imag(T(0));
    // The upper half mirrors the lower as conjugates, for example bin 511 from bin 1 at n = 512.
    // Bins 0 and n / 2 are their own mirrors, so they had to be made real above for the signal to
    // be real.
    for (std::size_t k = 1; k < n / 2; ++k) full[n - k] = std::conj(full[k]);
    const auto signal = naive_dft(full, +1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
      // Takes the bins from spectrum rather than full, so the stray imaginary parts reach
      // inverse_real.
      data[2 * k] = spectrum[k].real();
      data[2 * k + 1] = spectrum[k].imag();
    }
    plan->inverse_real(data.data());
    double error = 0;
    for (std::size_t j = 0; j < n; ++j) error = std::max(error, std::fabs(double(data[j]) - double(signal[j].real())));
    EXPECT_LT(error / std::sqrt(double(n)), tolerance) << "inverse n=" << n;
  }
}

TEST(FftPlan, ForwardExponentIsNegative) {
  // A tone e^(+2*pi*i*3n/N) lands in bin 3 (not N-3) under the forward transform.
  const std::size_t n = 512;
  std::vector<std::complex<double>> x(n);
  // Under a negative exponent all 512 terms of bin 3 line up and sum to N, while those of bin 509
  // cancel; a positive exponent would swap the two.
  for (std::size_t j = 0; j < n; ++j) x[j] = std::polar(1.0, 2.0 * M_PI * 3.0 * double(j) / double(n));
  Fft<double>::plan(n)->forward(x.data());
  EXPECT_NEAR(std::abs(x[3]), double(n), 1e-9);
  EXPECT_NEAR(std::abs(x[n - 3]), 0.0, 1e-9);
}

TEST(FftPlan, PlansAreSharedAndUnsupportedSizesRefused) {
  EXPECT_EQ(Fft<float>::plan(2048), Fft<float>::plan(2048));
  // 256 and 8192 are powers of two just outside the sizes tested above, and 1000 lies between them
  // but is no power of two.
  for (std::size_t n : {0u, 256u, 1000u, 8192u}) EXPECT_FALSE(Fft<float>::plan(n)) << n;
}

}  // namespace
