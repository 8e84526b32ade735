// Hands objects that a real-time thread lets go of to a thread that frees them, so the render
// callback never runs a destructor that frees memory.
//
// retire():             Thread-safe: yes. Realtime-safe: yes while the queue has room; when it is
//                       full the object is freed in place rather than leaked, and counted
//                       (Overflow::Retired).
// start_retire_thread(), free_retired_now(): Thread-safe: yes. Realtime-safe: no.
#pragma once

#include <memory>

#include "audio/overflow.h"

namespace morva::audio {

// Objects waiting to be freed; the thread empties the queue every 10 ms.
constexpr std::size_t kRetireQueueSlots = 1024;

struct Retired {
  void (*destroy)(void*) = nullptr;
  void* object = nullptr;
};

bool retire_raw(Retired item);

template <typename T>
void retire(std::unique_ptr<T> object) {
  if (!object) return;
  T* raw = object.release();
  if (retire_raw(Retired{[](void* p) { delete static_cast<T*>(p); }, raw})) return;
  count_overflow(Overflow::Retired);
  delete raw;
}

// Starts the freeing thread once per process.
void start_retire_thread();
// Frees everything retired so far on the calling thread (tests, shutdown).
void free_retired_now();

}  // namespace morva::audio
