/*
 * Holds a mutex for the lifetime of a guard object and times only the contended acquisitions, in
 * two process-wide atomics that the guards share. The two values are read and reset separately, so
 * a reader may catch one updated and the other not yet.
 */
#include "audio/callback_lock.h"

#include <atomic>
#include <ctime>

namespace morva::audio {

namespace {

std::atomic<std::uint64_t> g_longest_ns{0};
std::atomic<std::uint64_t> g_waits{0};

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

CallbackLock::CallbackLock(std::mutex& m) : m_(m) {
  if (m_.try_lock()) return;
  const std::uint64_t start = now_ns();
  m_.lock();
  const std::uint64_t waited = now_ns() - start;
  g_waits.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t longest = g_longest_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads longest, so the loop also ends once another thread has stored a
  // longer wait.
  while (waited > longest && !g_longest_ns.compare_exchange_weak(longest, waited, std::memory_order_relaxed)) {
  }
}

CallbackLockWaits callback_lock_waits() {
  return {g_longest_ns.load(std::memory_order_relaxed), g_waits.load(std::memory_order_relaxed)};
}

void reset_callback_lock_waits() {
  g_longest_ns.store(0, std::memory_order_relaxed);
  g_waits.store(0, std::memory_order_relaxed);
}

}  // namespace morva::audio
