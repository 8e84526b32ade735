// Commands the page sends one way: it needs no answer's value (a parameter set, a MIDI send), so
// they cross as script messages instead of requests, which WebKit delivers on the main thread in
// the order the page posted them. Each becomes an ordinary invocation (the same permission set,
// window and page checks, the same JSON reader and its limits) whose reply is dropped and whose
// error is logged and sent to the page as an event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morva/shell/invocation.h"

namespace morva::shell {

class App;

// The most bytes one message may hold: what the bridge hands the main thread of a request body in
// one piece at most. A larger one is refused unread.
inline constexpr std::size_t kOneWayMaxBytes = 1 << 20;

// Failures of one-way commands, written once per command name per interval: a page that sends a
// thousand failing commands a second must not flood the log. The next line written for a name
// says how many were left out since the last. Thread-safe: yes (replies come from any thread).
class OneWayLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Writer = std::function<void(const std::string& line)>;

  OneWayLog(std::chrono::milliseconds interval, Clock clock, Writer write);
  void failed(const std::string& command, const std::string& error);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::uint64_t left_out = 0;
  };
  // Names are the page's: past this many, the rest share one entry, and only a name's first bytes
  // are kept, so a page cannot grow the map.
  static constexpr std::size_t kMaxNames = 256;
  static constexpr std::size_t kMaxNameBytes = 128;

  std::chrono::milliseconds interval_;
  Clock clock_;
  Writer write_;
  std::mutex mutex_;
  std::map<std::string, Seen, std::less<>> seen_;  // under mutex_
};

// The one-way messages of an application, handled in arrival order. A message is
// "<command>\n<JSON arguments>". One above kParseOnMainBytes is read on the blocking pool, and the
// messages behind it wait until it is handled. Main thread only.
class OneWayQueue {
 public:
  // `error_event`: the event that carries a failure to the page ({command, error}); empty: none.
  OneWayQueue(App& app, std::string error_event, std::shared_ptr<OneWayLog> log);
  ~OneWayQueue();
  OneWayQueue(const OneWayQueue&) = delete;
  OneWayQueue& operator=(const OneWayQueue&) = delete;

  // One message from the window `label`; `local`: its page is the embedded interface.
  void push(std::string message, std::string label, bool local);

  static constexpr std::size_t kParseOnMainBytes = 64 << 10;

 private:
  struct Slot {
    std::optional<Invocation> invocation;  // set once its message has been read
  };
  std::shared_ptr<ReplySink> sink_for(std::string command);
  void drain();

  App& app_;
  std::string error_event_;
  std::shared_ptr<OneWayLog> log_;
  std::deque<std::shared_ptr<Slot>> waiting_;  // main thread only
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // main thread only
};

}  // namespace morva::shell
