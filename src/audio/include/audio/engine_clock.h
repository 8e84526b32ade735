// The engine clock: seconds (and nanoseconds) since the engine started, read on the host's
// monotonic clock. The clock source is injectable so tests can drive time by hand.
//
// Thread-safe: yes. Realtime-safe: yes.
#pragma once

#include <atomic>
#include <cstdint>

namespace morva::audio {

class MonotonicSource {
 public:
  virtual ~MonotonicSource() = default;
  // Nanoseconds on a monotonic clock with an arbitrary origin.
  virtual std::uint64_t now_ns() const = 0;
};

// The host's monotonic uptime clock (CLOCK_MONOTONIC).
class SystemMonotonic final : public MonotonicSource {
 public:
  std::uint64_t now_ns() const override;
};

// A clock that moves only when told to; for tests.
class ManualMonotonic final : public MonotonicSource {
 public:
  explicit ManualMonotonic(std::uint64_t start_ns = 1'000'000'000) : t_(start_ns) {}
  std::uint64_t now_ns() const override { return t_.load(std::memory_order_acquire); }
  void set_ns(std::uint64_t t) { t_.store(t, std::memory_order_release); }
  void advance_ns(std::uint64_t d) { t_.fetch_add(d, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> t_;
};

}  // namespace morva::audio
