#include "audio/pcm.h"

#include "audio/callback_lock.h"

namespace morva::audio {

// The queue keeps room for the bound plus one large block, so a push never grows it: the trim
// that follows each push brings it back to the bound.
StereoRing::StereoRing(double writer, double reader)
    : queue(kBound + 16384),
      writer_rate(writer),
      reader_rate(reader),
      resample(std::fabs(writer - reader) >= 0.5) {}

void StereoRing::push(const float* interleaved, std::size_t samples) {
  CallbackLock lock(mutex);
  push_locked(interleaved, samples);
}

void StereoRing::push_locked(const float* interleaved, std::size_t samples) {
  // A push larger than the queue's room keeps only what the trim would keep anyway.
  std::size_t room = queue.capacity();
  if (samples > room) {
    std::size_t skip = (samples - room + 1) & ~std::size_t{1};
    interleaved += skip;
    samples -= skip;
    queue.clear();
  }
  for (std::size_t k = 0; k < samples; ++k) queue.push_back(interleaved[k]);
  if (queue.size() > bound) queue.drop_front((queue.size() - bound) & ~std::size_t{1});
}

}  // namespace morva::audio
