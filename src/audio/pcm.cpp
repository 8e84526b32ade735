/*
 * Passes interleaved samples from one writer to one reader through two atomic positions that only
 * grow and are masked into the buffer. push() advances the written one; pop(), drain() and also
 * available() advance the read one.
 */
#include "audio/pcm.h"

#include <algorithm>

namespace morva::audio {

StereoRing::StereoRing(double writer, double reader)
    : writer_rate(writer), reader_rate(reader), resample(std::fabs(writer - reader) >= 0.5), samples_(kRoom) {}

void StereoRing::push(const float* interleaved, std::size_t samples) {
  const std::uint64_t w = written_.load(std::memory_order_relaxed);
  const std::size_t room = kRoom - static_cast<std::size_t>(w - read_.load(std::memory_order_acquire));
  // When space runs short the newest samples are dropped in pairs: with room for 5, 4 go in, so
  // left and right stay in step.
  if (samples > room) samples = room & ~std::size_t{1};
  for (std::size_t k = 0; k < samples; ++k) samples_[(w + k) & (kRoom - 1)] = interleaved[k];
  written_.store(w + samples, std::memory_order_release);
}

std::size_t StereoRing::available() {
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  std::uint64_t r = read_.load(std::memory_order_relaxed);
  // A backlog past kBound loses its oldest samples, again an even number: 5 over skips 4.
  if (w - r > kBound) {
    r += (w - r - kBound) & ~std::uint64_t{1};
    read_.store(r, std::memory_order_release);
  }
  return static_cast<std::size_t>(w - r);
}

std::size_t StereoRing::pop(float* out, std::size_t max) {
  const std::size_t n = std::min(max, available());
  const std::uint64_t r = read_.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < n; ++k) out[k] = samples_[(r + k) & (kRoom - 1)];
  read_.store(r + n, std::memory_order_release);
  return n;
}

void StereoRing::drain() { read_.store(written_.load(std::memory_order_acquire), std::memory_order_release); }

std::size_t StereoRing::fill() const {
  // read_ is loaded first, since loaded second it could have passed w; both may still move in
  // between, hence the cap at kRoom.
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  return w > r ? static_cast<std::size_t>(std::min<std::uint64_t>(w - r, kRoom)) : 0;
}

}  // namespace morva::audio
