// The locks the audio callbacks take, with the time they waited measured: an uncontended lock
// costs one try_lock; a contended one reads the monotonic clock around the wait and keeps the
// longest wait and the number of waits. The telemetry thread reports them with the overflow
// counts; the lock-wait stress test and the graph benchmark read them.
//
// CallbackLock: Thread-safe: yes. Realtime-safe: yes (no allocation; clock_gettime is a vDSO call).
#pragma once

#include <cstdint>
#include <mutex>

namespace morva::audio {

class CallbackLock {
 public:
  explicit CallbackLock(std::mutex& m);
  ~CallbackLock() { m_.unlock(); }
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;

 private:
  std::mutex& m_;
};

struct CallbackLockWaits {
  std::uint64_t longest_ns = 0;  // the longest single wait
  std::uint64_t waits = 0;       // the locks that were busy when a callback wanted them
};

CallbackLockWaits callback_lock_waits();
// Starts the measurement afresh (tests and benchmarks).
void reset_callback_lock_waits();

}  // namespace morva::audio
