/*
 * Handles messages from the page that get no answer: each is a command name, a newline and JSON
 * arguments. Every accepted message takes a slot in a queue, and drain passes invocations to the
 * App from the front only, so arrival order holds even when a large message is parsed on the pool.
 * Failures go to a rate-limited log and, if configured, to the page as an event. The queue has no
 * lock and posted jobs change it on the main thread, so push must be called there too.
 */
#include "morva/shell/one_way.h"

#include "morva/shell/app.h"

namespace morva::shell {

OneWayLog::OneWayLog(std::chrono::milliseconds interval, Clock clock, Writer write)
    : interval_(interval), clock_(std::move(clock)), write_(std::move(write)) {}

// Writes at most one line per entry and interval. Of three failures in quick succession the first
// is written and two are counted; the next one after the interval adds "(2 more failures not
// shown)".
void OneWayLog::failed(const std::string& full_name, const std::string& error) {
  const std::string command = full_name.substr(0, kMaxNameBytes);
  std::string line;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    auto it = seen_.find(command);
    if (it == seen_.end()) {
      // Once kMaxNames entries exist, new names share one more entry, so made-up command names
      // cannot grow the map without end.
      const std::string key = seen_.size() < kMaxNames ? command : std::string();
      it = seen_.find(key);
      // Dated one interval back, so the first failure passes the check below at once.
      if (it == seen_.end()) it = seen_.emplace(key, Seen{now - interval_, 0}).first;
    }
    Seen& seen = it->second;
    if (now - seen.written < interval_) {
      ++seen.left_out;
      return;
    }
    line = "shell: one-way command " + command + " failed: " + error;
    if (seen.left_out > 0) line += " (" + std::to_string(seen.left_out) + " more failures not shown)";
    seen.written = now;
    seen.left_out = 0;
  }
  // Outside the lock, so a slow writer does not block other threads that report failures.
  write_(line);
}

OneWayQueue::OneWayQueue(App& app, std::string error_event, std::shared_ptr<OneWayLog> log)
    : app_(app), error_event_(std::move(error_event)), log_(std::move(log)) {}

std::shared_ptr<ReplySink> OneWayQueue::sink_for(std::string command) {
  // Captures copies and not the queue itself, since a reply may come after the queue is gone.
  return std::make_shared<ReplySink>(
      [command = std::move(command), log = log_, emitter = app_.event_emitter(), event = error_event_](Response r) {
        if (r.kind != Response::Kind::Error) return;
        log->failed(command, r.json_text);
        if (!event.empty()) emitter->emit(event, Json{{"command", command}, {"error", r.json_text}});
      });
}

void OneWayQueue::push(std::string message, std::string label, bool local) {
  const auto newline = message.find('\n');
  std::string command = message.substr(0, newline == std::string::npos ? std::min<std::size_t>(message.size(), 64) : newline);
  auto sink = sink_for(command);
  if (message.size() > kOneWayMaxBytes)
    return sink->error("a one-way message of " + std::to_string(message.size()) + " bytes is over the limit of " +
                       std::to_string(kOneWayMaxBytes));
  if (newline == std::string::npos) return sink->error("a one-way message without arguments");

  const std::size_t size = message.size();
  auto slot = std::make_shared<Slot>();
  waiting_.push_back(slot);
  auto read = [message = std::move(message), newline, command = std::move(command), label = std::move(label), local,
               sink = std::move(sink)]() mutable {
    Bytes body(message.begin() + static_cast<std::ptrdiff_t>(newline) + 1, message.end());
    // Frees the text before parsing starts; the arguments now live in body.
    std::string().swap(message);
    return make_invocation(std::move(command), "application/json", std::move(body), {}, std::move(label), local,
                           std::move(sink));
  };
  if (size <= kParseOnMainBytes) {
    // Filled at once, yet a small message still waits in drain if a larger one ahead of it is
    // being read.
    slot->invocation = read();
    return drain();
  }
  // Read on the pool; what arrives meanwhile waits behind it, so the page's order holds.
  auto alive = alive_;
  App* app = &app_;
  app_.tasks().spawn_job<bool>(
      [this, app, alive, slot, read = std::move(read)]() mutable {
        auto inv = std::make_shared<Invocation>(read());
        auto reply = inv->reply;
        auto posted = app->post_to_main_thread([this, alive, slot, inv] {
          if (!*alive) return;
          slot->invocation = std::move(*inv);
          drain();
        });
        if (!posted) reply->error(posted.error());
        return true;
      },
      // A read that never ended (the pool shut down) must not hold back the messages behind it.
      [this, app, alive, slot](std::optional<bool>, std::optional<JobAbort> abort) {
        if (!abort) return;
        (void)app->post_to_main_thread([this, alive, slot] {
          if (!*alive) return;
          // Without this the slot would stay empty at the front and block drain for good.
          std::erase(waiting_, slot);
          drain();
        });
      });
}

OneWayQueue::~OneWayQueue() { *alive_ = false; }

void OneWayQueue::drain() {
  while (!waiting_.empty() && waiting_.front()->invocation) {
    Invocation inv = std::move(*waiting_.front()->invocation);
    // Removed before handle runs, so a push made from within it finds the queue consistent.
    waiting_.pop_front();
    app_.handle(std::move(inv));
  }
}

}  // namespace morva::shell
