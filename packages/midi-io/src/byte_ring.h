// A single-producer/single-consumer ring of byte records ([u32 length][bytes]), allocated once.
// Neither side allocates, locks or waits: the real-time side may be either one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace midiio::detail {

class ByteRing {
 public:
  // `capacity` is rounded up to a power of two.
  explicit ByteRing(std::size_t capacity) {
    while (size_ < capacity) size_ <<= 1;
    buf_ = std::make_unique<std::uint8_t[]>(size_);
  }

  // Producer only. Realtime-safe: yes. False when the record does not fit now.
  bool push(const std::uint8_t* data, std::uint32_t n) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (size_ - (head - tail) < sizeof n + n) return false;
    copy_in(head, reinterpret_cast<const std::uint8_t*>(&n), sizeof n);
    copy_in(head + sizeof n, data, n);
    head_.store(head + sizeof n + n, std::memory_order_release);
    return true;
  }

  // Producer only. Realtime-safe: yes. The room for records now; a record takes its length and 4.
  std::size_t space() const {
    return size_ - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }

  // Consumer only. Realtime-safe: yes. The length of the next record, if there is one.
  std::optional<std::uint32_t> peek() const {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return std::nullopt;
    std::uint32_t n;
    copy_out(tail, reinterpret_cast<std::uint8_t*>(&n), sizeof n);
    return n;
  }
  // Consumer only, after peek() gave `n`: copies the record to `out` and drops it.
  void take(std::uint8_t* out, std::uint32_t n) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    copy_out(tail + sizeof n, out, n);
    tail_.store(tail + sizeof n + n, std::memory_order_release);
  }
  void skip(std::uint32_t n) {
    tail_.store(tail_.load(std::memory_order_relaxed) + sizeof n + n, std::memory_order_release);
  }
  // Only while neither side runs.
  void clear() { tail_.store(head_.load()); }

 private:
  void copy_in(std::size_t at, const std::uint8_t* src, std::size_t n) {
    const std::size_t i = at & (size_ - 1), first = std::min(n, size_ - i);
    std::memcpy(buf_.get() + i, src, first);
    std::memcpy(buf_.get(), src + first, n - first);
  }
  void copy_out(std::size_t at, std::uint8_t* dst, std::size_t n) const {
    const std::size_t i = at & (size_ - 1), first = std::min(n, size_ - i);
    std::memcpy(dst, buf_.get() + i, first);
    std::memcpy(dst + first, buf_.get(), n - first);
  }

  std::size_t size_ = 64;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::atomic<std::size_t> head_{0};  // producer only (written)
  std::atomic<std::size_t> tail_{0};  // consumer only (written)
};

}  // namespace midiio::detail
