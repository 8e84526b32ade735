// Helpers shared by the analysis stages (not part of the public interface).
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include "sonalith/fft.h"

namespace sonalith::analysis_detail {

// The Hann window of length n: 0.5 * (1 - cos(i * 6.2831855 / n)), the product i * 6.2831855
// taken first, then multiplied by 1/n.
std::vector<float> hann_window(std::size_t n);

// The n-point forward transform of one windowed frame, planned once per stage.
class FrameTransform {
 public:
  explicit FrameTransform(std::size_t n);
  // samples[0 .. count) times the window, zero-padded to n, transformed; returns the spectrum.
  const std::complex<float>* run(const float* samples, std::size_t count,
                                 const std::vector<float>& window);

 private:
  std::shared_ptr<const Fft<float>> fft_;
  std::vector<std::complex<float>> data_;
};

}  // namespace sonalith::analysis_detail
