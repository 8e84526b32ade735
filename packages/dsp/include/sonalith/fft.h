// The DSP core's own fast Fourier transform: complex, in place, power-of-two sizes from 512 to
// 4096, in single and double precision, and real-input transforms of the same sizes.
//
//   forward:  X[k] = sum_n x[n] * e^(-2*pi*i*n*k/N)
//   inverse:  x[n] = sum_k X[k] * e^(+2*pi*i*n*k/N)   (unnormalised: N times the true inverse)
//
// The transform loads through the bit-reversal permutation into split real/imaginary scratch
// arrays on the stack (2 * kMaxSize values of T: 32 KiB for float, 64 KiB for double), runs the
// first three stages as one radix-8 step (four groups of eight at once, one per vector lane) and
// the rest as fused pairs of radix-2 stages whose inner loops vectorise, and stores back
// interleaved. The real transforms' twiddle steps take four points at a time the same way. Every
// lane runs the scalar operations in their order, so each build computes the same bits. The
// inverse is the forward transform of the conjugate, conjugated.
//
// A plan holds the bit-reversal permutation and the twiddle tables of one size. Plans are made once
// per size and shared: `Fft<T>::plan` builds or looks one up (it allocates and takes a lock, so it
// is never called on the audio thread); `forward` and `inverse` only read the plan.
//
// plan():             Thread-safe: yes. Realtime-safe: no.
// forward()/inverse(): Thread-safe: yes (const; one buffer per caller). Realtime-safe: yes.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sonalith {

template <typename T>
class Fft {
 public:
  static constexpr std::size_t kMinSize = 512;
  static constexpr std::size_t kMaxSize = 4096;

  // The shared plan for n points; null when n is not a power of two in [kMinSize, kMaxSize].
  static std::shared_ptr<const Fft> plan(std::size_t n);

  std::size_t size() const { return n_; }
  void forward(std::complex<T>* data) const { transform(data, false, n_); }
  void inverse(std::complex<T>* data) const { transform(data, true, n_); }

  // The same transforms of a real signal, through one of half the size: half the work.
  // forward_real: data holds N reals; on return data[0 ... N+1] holds bins 0 ... N/2 (re, im
  // interleaved), so it needs room for N + 2 values. inverse_real: data holds bins 0 ... N/2
  // (the imaginary parts of bins 0 and N/2 are read as 0); on return data[0 ... N-1] holds the
  // real signal, N times the true inverse.
  void forward_real(T* data) const;
  void inverse_real(T* data) const;

  explicit Fft(std::size_t n);  // use plan(); public for make_shared

 private:
  // n points: n_ or n_/2.
  void transform(std::complex<T>* data, bool inverse, std::size_t n) const;

  std::size_t n_;
  std::vector<std::uint32_t> reversed_;  // bit-reversed index of each position
  // Twiddles e^(-2*pi*i*k/len) for k < len/2 of every stage len = 8, 16, ... N, stage after
  // stage, real and imaginary parts apart (computed in double, then rounded to T).
  std::vector<T> twiddle_re_;
  std::vector<T> twiddle_im_;
};

extern template class Fft<float>;
extern template class Fft<double>;

}  // namespace sonalith
