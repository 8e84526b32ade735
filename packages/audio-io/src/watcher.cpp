/*
 * Callbacks are kept in a map and called in id order, round after round, by one detached thread
 * that the first registration starts and that blocks while the map is empty. mu_ guards the map
 * and is held briefly; run_mu_ is held for a whole round. Code that needs both takes run_mu_
 * first.
 */
#include "watcher.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace pcmio::detail {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

class Watcher {
 public:
  WatchId add(std::function<void()> check) {
    std::lock_guard lock(mu_);
    // Pre-increment makes the first id 1, so 0 is not handed out.
    WatchId id = ++next_;
    checks_.emplace(id, std::move(check));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_all();
    return id;
  }

  void remove(WatchId id) {
    // A check calling this would relock a mutex its own thread already holds.
    std::lock_guard run(run_mu_);  // waits for a running round
    std::lock_guard lock(mu_);
    checks_.erase(id);
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "pcmio-watch");
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !checks_.empty(); });
      }
      std::this_thread::sleep_for(kPollInterval);
      // Taken after the sleep, so remove() waits for running checks but not for the interval.
      std::lock_guard run(run_mu_);
      std::map<WatchId, std::function<void()>> round;
      {
        std::lock_guard lock(mu_);
        // Iterating a copy lets checks run without mu_, so a check may call add(); its entry joins
        // the next round.
        round = checks_;
      }
      for (auto& [id, check] : round) {
        bool still = false;
        {
          std::lock_guard lock(mu_);
          still = checks_.count(id) != 0;
        }
        if (still) check();
      }
    }
  }

  std::mutex mu_;
  std::mutex run_mu_;
  std::condition_variable cv_;
  std::map<WatchId, std::function<void()>> checks_;
  WatchId next_ = 0;
  bool started_ = false;
};

Watcher& watcher() {
  static Watcher* w = new Watcher();  // lives for the process; its thread is detached
  return *w;
}

}  // namespace

WatchId watch(std::function<void()> check) { return watcher().add(std::move(check)); }
void unwatch(WatchId id) { watcher().remove(id); }

}  // namespace pcmio::detail
