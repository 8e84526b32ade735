/*
 * Keeps objects waiting in one bounded queue until a detached thread, which empties it about every
 * 10 ms, calls each item's own destroy function.
 */
#include "audio/retire.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "audio/bounded_queue.h"

namespace morva::audio {

namespace {

struct RetireQueue {
  BoundedQueue<Retired, kRetireQueueSlots> queue;
  std::once_flag started;
};

RetireQueue& queue() {
  // Never deleted, because the detached thread has no exit and may still pop while statics are
  // being destroyed.
  static RetireQueue* q = new RetireQueue();
  return *q;
}

}  // namespace

bool retire_raw(Retired item) { return queue().queue.try_push(item); }

void free_retired_now() {
  Retired item;
  while (queue().queue.try_pop(item)) item.destroy(item.object);
}

void start_retire_thread() {
  std::call_once(queue().started, [] {
    std::thread([] {
      pthread_setname_np(pthread_self(), "morva-retire");
      for (;;) {
        free_retired_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }).detach();
  });
}

}  // namespace morva::audio
