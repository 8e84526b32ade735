// Scope and spectra of the telemetry: the master's last kScopeFrames samples and its
// kMasterSpectrumBands-band spectrum (the engine's own 512-point transform), and a
// kDeckSpectrumBands-band spectrum per live-input deck (4096-point transform of the DSP core).
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

#include <sonalith/numeric.h>

#include "audio/render_pass.h"

namespace morva::audio {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Radix-2 decimation in time over 512 points: bit-reversal, then stages of length 2 … 512 with
// the twiddle advanced by multiplication from one butterfly to the next.
void fft512(std::complex<double>* x) {
  constexpr std::size_t n = 512;
  static_assert(n == kScopeFrames, "the master spectrum transforms the whole scope");
  static constexpr auto kReversed = [] {
    std::array<std::uint16_t, n> r{};
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t b = 0; b < 9; ++b) r[i] = static_cast<std::uint16_t>(r[i] | (((i >> b) & 1u) << (8 - b)));
    return r;
  }();
  for (std::size_t i = 0; i < n; ++i)
    if (i < kReversed[i]) std::swap(x[i], x[kReversed[i]]);
  // Complex products written out (ac - bd, ad + bc): the same values as std::complex gives for
  // finite numbers, without its checks for infinite operands.
  double* d = reinterpret_cast<double*>(x);
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * kPi / static_cast<double>(len);
    const double sr = std::cos(angle), si = std::sin(angle);
    const std::size_t half = len / 2;
    for (std::size_t start = 0; start < n; start += len) {
      double wr = 1, wi = 0;
      for (std::size_t k = 0; k < half; ++k) {
        double* u = d + 2 * (start + k);
        double* v = d + 2 * (start + k + half);
        const double vr = v[0] * wr - v[1] * wi;
        const double vi = v[0] * wi + v[1] * wr;
        const double ur = u[0], ui = u[1];
        u[0] = ur + vr;
        u[1] = ui + vi;
        v[0] = ur - vr;
        v[1] = ui - vi;
        const double nwr = wr * sr - wi * si;
        wi = wr * si + wi * sr;
        wr = nwr;
      }
    }
  }
}

// Blackman windows with periods 512 and 4096, computed once at start-up (the same values the
// formula gives at each point, without two cosines per sample on every callback).
template <std::size_t N>
std::array<double, N> blackman() {
  std::array<double, N> w{};
  for (std::size_t k = 0; k < N; ++k)
    w[k] = 0.42 - 0.5 * std::cos(2 * kPi * static_cast<double>(k) / N) +
           0.08 * std::cos(4 * kPi * static_cast<double>(k) / N);
  return w;
}
const std::array<double, kScopeFrames> kScopeWindow = blackman<kScopeFrames>();
const std::array<double, kAnalyserHistoryFrames> kHistoryWindow = blackman<kAnalyserHistoryFrames>();

}  // namespace

std::uint8_t spectrum_byte(double m) {
  double v = (20 * std::log10(std::max(m, 1e-30)) + 100) / 70 * 255;
  v = sonalith::clamp_finite(v, 0.0, 255.0);
  v = sonalith::clamp_finite(std::round(v), 0.0, 255.0);
  return static_cast<std::uint8_t>(v);
}

void analyse_graph(RenderGraph& g, TelemetrySnapshot& snap) {
  const std::size_t p = g.scope_pos;
  for (std::size_t j = 0; j < kScopeFrames; ++j) {
    snap.scope_l[j] = g.scope_left[(p + j) % kScopeFrames];
    snap.scope_r[j] = g.scope_right[(p + j) % kScopeFrames];
  }

  std::complex<double>* x = g.master_fft.data();
  for (std::size_t k = 0; k < kScopeFrames; ++k) {
    x[k] = {static_cast<double>(g.scope_mono[(p + k) % kScopeFrames]) * kScopeWindow[k], 0.0};
  }
  fft512(x);
  for (std::size_t k = 0; k < kMasterSpectrumBands; ++k) {
    const double m = std::abs(x[k] * (1.0 / kScopeFrames));
    g.spectrum_smooth[k] = 0.5 * g.spectrum_smooth[k] + 0.5 * m;
    snap.spectrum[k] = spectrum_byte(g.spectrum_smooth[k]);
  }

  // Deck spectra: the snapshot lists the live-input decks in label order, as the graph does.
  for (std::size_t d = 0; d < snap.deck_spectra.size(); ++d) {
    DeckSpectrum& deck = snap.deck_spectra[d];
    deck.bins.fill(0);
    if (d >= g.spectrum_decks.size()) continue;
    const std::shared_ptr<AnalyserHistory>& hp = g.analysers[g.spectrum_decks[d]].history;
    constexpr std::size_t n = kAnalyserHistoryFrames;
    if (hp.use_count() != 1 || hp->filled < n || !hp->fft_plan) continue;
    AnalyserHistory& h = *hp;
    for (std::size_t k = 0; k < n; ++k) {
      h.fft_work[k] = {static_cast<double>(h.ring[(k + h.write_pos) % n]) * kHistoryWindow[k], 0.0};
    }
    h.fft_plan->forward(h.fft_work.data());
    for (std::size_t l = 0; l < n / 2; ++l) h.smoothed[l] = 0.5 * std::abs(h.fft_work[l]) / n + 0.5 * h.smoothed[l];
    for (std::size_t l = 0; l < kDeckSpectrumBands; ++l) {
      const double f = 20 * std::exp(static_cast<double>(l) / (kDeckSpectrumBands - 1) * 6.907755278982137);
      std::size_t i = sonalith::saturate_cast<std::size_t>(f * n / h.sample_rate);
      i = std::min<std::size_t>(i, n / 2 - 1);
      deck.bins[l] = spectrum_byte(h.smoothed[i]);
    }
  }
}

}  // namespace morva::audio
