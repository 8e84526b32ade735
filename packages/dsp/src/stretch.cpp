// The down-mix of the track analysis: channels to one mono signal.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "sonalith/analysis.h"

namespace sonalith {

namespace {

// Working memory of the later stages per mono sample, beyond the signal itself (band frames,
// onset envelopes and their scratch lists, the beat tracker's scores, the copies the accessors
// hand out), plus a fixed allowance for the per-call tables and transforms. Generous: it only
// decides whether the track is attempted at all.
constexpr std::size_t kWorkBytesPerSample = 1;
constexpr std::size_t kFixedWorkBytes = std::size_t{16} << 20;

// True when the mono signal and the working memory can be obtained. In the WebAssembly build the
// probe grows the memory once, so the later allocations find it (growth never shrinks); a failed
// growth comes back here as null rather than as an abort in the middle of a stage.
bool memory_available(std::size_t frames) {
  constexpr std::size_t kLimit = std::numeric_limits<std::size_t>::max() / 8;
  if (frames > kLimit) return false;
  const std::size_t bytes = frames * (sizeof(float) + kWorkBytesPerSample) + kFixedWorkBytes;
  void* probe = std::malloc(bytes);
  if (probe == nullptr) return false;
  std::free(probe);
  return true;
}

}  // namespace

Downmix::Downmix(std::size_t channel_count, std::size_t frames)
    : channels_(channel_count),
      gain_(channel_count == 0 ? 0.0f : 1.0f / static_cast<float>(channel_count)) {
  if (channel_count == 0 || !memory_available(frames)) return;
  mono_.assign(frames, 0.0f);
  ok_ = true;
}

void Downmix::add(std::size_t channel, std::size_t offset, std::span<const float> samples) {
  if (!ok_ || channel >= channels_ || offset >= mono_.size()) return;
  const std::size_t count = std::min(samples.size(), mono_.size() - offset);
  float* out = mono_.data() + offset;
  for (std::size_t i = 0; i < count; ++i) {
    // A non-finite sample (float files can hold them) counts as silence, so no NaN reaches the
    // stored analysis.
    const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
    out[i] += gain_ * x;
  }
}

std::vector<float> downmix(std::span<const std::span<const float>> channels) {
  if (channels.empty()) return {};
  std::size_t frames = channels[0].size();
  for (const auto& c : channels) frames = std::min(frames, c.size());
  Downmix mix(channels.size(), frames);
  for (std::size_t c = 0; c < channels.size(); ++c) mix.add(c, 0, channels[c].first(frames));
  return mix.take();
}

}  // namespace sonalith
