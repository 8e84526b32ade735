// Three-band waveform data of the track analysis: low (to 250 Hz), mid (to 2 kHz) and high power
// per 1024-sample frame.
#include <algorithm>

#include "analysis_support.h"
#include "sonalith/analysis.h"

namespace sonalith {

namespace {
// Splits the samples into adjacent frames and sums squared magnitudes into three values per frame.
// A first pass gathers the raw sums and a second scales them two ways, because the level scaling
// needs each band's maximum over the whole track. In bands the frame's strongest band becomes 1;
// in band_levels each band is relative to its own loudest frame.
constexpr std::size_t kFrame = 1024;
}

BandFrames compute_bands(std::span<const float> mono, std::uint32_t sample_rate) {
  BandFrames out;
  const std::size_t n = mono.size();
  if (n == 0 || sample_rate == 0) return out;
  const float rate = static_cast<float>(sample_rate);
  // 250 Hz as a bin index is 250 * 1024 / rate: at 44100 Hz 5.8 becomes 5, so bins 0 to 5 are low
  // and 6 to 46 are mid.
  const std::uint32_t low_top = whole_part(256000.0f / rate);
  const std::uint32_t mid_top = std::min<std::uint32_t>(512, whole_part(2048000.0f / rate));
  const std::size_t frames = (n + kFrame - 1) / kFrame;

  const std::vector<float> window = analysis_detail::hann_window(kFrame);
  analysis_detail::FrameTransform transform(kFrame);
  std::vector<float> raw(frames * 3);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t begin = f * kFrame;
    const std::complex<float>* x =
        transform.run(mono.data() + begin, std::min(kFrame, n - begin), window);
    float low = 0.0f, mid = 0.0f, high = 0.0f;
    for (std::uint32_t k = 0; k <= kFrame / 2; ++k) {
      const float re = x[k].real(), im = x[k].imag();
      const float p = re * re + im * im;
      if (k <= low_top) {
        low += p;
      } else if (k <= mid_top) {
        mid += p;
      } else {
        high += p;
      }
    }
    raw[3 * f] = low;
    raw[3 * f + 1] = mid;
    raw[3 * f + 2] = high;
  }

  float max_band[3] = {0.0f, 0.0f, 0.0f};
  for (std::size_t f = 0; f < frames; ++f) {
    for (int b = 0; b < 3; ++b) {
      if (raw[3 * f + b] > max_band[b]) max_band[b] = raw[3 * f + b];
    }
  }
  float divisor[3];
  // The floor keeps a silent band from dividing by zero; its levels come out as 0.
  for (int b = 0; b < 3; ++b) divisor[b] = max_band[b] > 1e-9f ? max_band[b] : 1e-9f;

  out.bands.resize(frames * 3);
  out.band_levels.resize(frames * 3);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* v = &raw[3 * f];
    const float m = max_from_zero(std::span<const float>(v, 3));
    for (int b = 0; b < 3; ++b) {
      out.bands[3 * f + b] = m >= 1e-9f ? v[b] / m : 0.0f;
      out.band_levels[3 * f + b] = v[b] / divisor[b];
    }
  }
  out.band_interval = 1024.0f / rate;
  return out;
}

}  // namespace sonalith
