// A one-message channel: one sender, one receiver. Dropping the sender without sending closes
// it, which the receiver sees as "no value".
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace morva {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneShotSender() { close(); }
  // A send whose receiver is gone is ignored.
  void send(T value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->closed) s_->value.emplace(std::move(value));
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  // The value, or nothing when the sender was dropped without one.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return s_->closed; });
    return s_->value;
  }
  // The same, giving up at `deadline` (nothing then).
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait_until(lock, deadline, [&] { return s_->closed; });
    return s_->value;
  }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace morva
