// Waveform peaks of the track analysis: 150 (min, max) columns per second.
#include <limits>

#include "sonalith/numeric.h"

#include "sonalith/analysis.h"

namespace sonalith {

std::vector<float> compute_peaks(std::span<const float> mono, std::uint32_t sample_rate) {
  const std::size_t n = mono.size();
  if (sample_rate == 0) return {};
  const double columns_f = (static_cast<double>(n) * 150.0) / static_cast<double>(sample_rate);
  const std::size_t columns = saturate_cast<std::uint32_t>(columns_f);
  if (columns == 0 || n == 0 || columns > n) return {};
  const std::size_t per = n / columns;
  std::vector<float> out(columns * 2);
  for (std::size_t c = 0; c < columns; ++c) {
    const std::size_t begin = c * per;
    const std::size_t end = c + 1 == columns ? n : begin + per;
    // From the infinities, so a column that starts on a NaN still finds its extremes.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (std::size_t i = begin; i < end; ++i) {
      if (mono[i] < lo) lo = mono[i];
      if (mono[i] > hi) hi = mono[i];
    }
    if (!(lo <= hi)) lo = hi = 0.0f;  // no finite sample
    out[2 * c] = lo;
    out[2 * c + 1] = hi;
  }
  return out;
}

}  // namespace sonalith
