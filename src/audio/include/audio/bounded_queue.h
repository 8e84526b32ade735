// A bounded multi-producer, multi-consumer queue without locks (per-cell sequence numbers), for
// handing small values from real-time threads to ordinary ones.
//
// try_push / try_pop: Thread-safe: yes. Realtime-safe: yes (no allocation, no lock, no wait).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace morva::audio {

template <typename T, std::size_t N>
class BoundedQueue {
  // Lets pos & (N - 1) stand in for pos % N: with N = 8, position 13 lands in cell 5.
  static_assert((N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  BoundedQueue() {
    // A cell whose seq equals a position is free for the push at that position.
    for (std::size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  bool try_push(T value) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & (N - 1)];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const std::ptrdiff_t diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        // Winning the exchange claims the cell, but the value is not yet visible. The release
        // store of pos + 1 publishes it and pairs with the acquire load in try_pop; a consumer
        // that comes in between sees the queue as empty.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = std::move(value);
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        // Another producer has taken this position, so start again from the current tail.
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  bool try_pop(T& out) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & (N - 1)];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const std::ptrdiff_t diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(cell.value);
          // Frees the cell for the push one lap later: with N = 4, popping position 1 stores 5,
          // and position 5 maps to cell 1 again.
          cell.seq.store(pos + N, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq;
    T value;
  };
  std::array<Cell, N> cells_;
  // Separate cache lines keep producers and consumers from slowing each other down through false
  // sharing.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace morva::audio
