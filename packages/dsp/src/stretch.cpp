// The down-mix of the track analysis: channels to one mono signal.
#include <cmath>
#include <algorithm>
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

// True when the working memory for `frames` can be obtained. In the WebAssembly build the probe
// grows the memory once, so the stages find it later (the memory never shrinks); a failed growth
// comes back here as null rather than as an abort in the middle of a stage.
bool work_memory_available(std::size_t frames) {
  if (frames > (std::numeric_limits<std::size_t>::max() - kFixedWorkBytes) / kWorkBytesPerSample) {
    return false;
  }
  void* probe = std::malloc(frames * kWorkBytesPerSample + kFixedWorkBytes);
  if (probe == nullptr) return false;
  std::free(probe);
  return true;
}

}  // namespace

Downmix::Downmix(std::size_t channel_count, std::size_t frames)
    : channels_(channel_count),
      frames_(frames),
      gain_(channel_count == 0 ? 0.0f : 1.0f / static_cast<float>(channel_count)) {
  if (channel_count == 0 || frames > std::numeric_limits<std::size_t>::max() / sizeof(float)) return;
  mono_ = static_cast<float*>(std::calloc(frames == 0 ? 1 : frames, sizeof(float)));
  if (mono_ != nullptr && !work_memory_available(frames)) {
    std::free(mono_);
    mono_ = nullptr;
  }
}

Downmix::~Downmix() { std::free(mono_); }

Downmix::Downmix(Downmix&& other) noexcept
    : channels_(other.channels_), frames_(other.frames_), gain_(other.gain_), mono_(other.mono_) {
  other.mono_ = nullptr;
}

void Downmix::add(std::size_t channel, std::size_t offset, std::span<const float> samples) {
  if (mono_ == nullptr || channel >= channels_ || offset >= frames_) return;
  const std::size_t count = std::min(samples.size(), frames_ - offset);
  float* out = mono_ + offset;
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
  const std::span<const float> mono = mix.mono();
  return {mono.begin(), mono.end()};
}

}  // namespace sonalith
