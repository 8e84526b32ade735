/*
 * Stands in for a window system so that an App can be driven without one. Jobs posted from other
 * threads collect in a queue that pump empties on whichever thread calls it, and that thread then
 * counts as the main one. Emitted events and channel messages are recorded for later inspection
 * instead of being delivered. The two helpers at the end send one invocation to the App and keep
 * pumping until its reply arrives, so work bound for the main thread can finish.
 */
#include "morva/shell/mock_runtime.h"

#include <chrono>

namespace morva::shell {

MockRuntime::MockRuntime() : main_(std::this_thread::get_id()) {}

bool MockRuntime::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_;
}

Result<void> MockRuntime::post_to_main_thread(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return err("the event loop is not running");
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return {};
}

void MockRuntime::emit_event(const std::string& name, std::uint64_t id, const Json& payload) {
  // The text is made before the lock is taken, so a large payload does not hold up other threads.
  std::string text = to_json_text(payload);
  std::lock_guard lock(mutex_);
  events_.push_back({name, id, std::move(text)});
}

void MockRuntime::send_channel(const std::string&, std::uint64_t channel, const std::string& message_json) {
  std::lock_guard lock(mutex_);
  channel_.emplace_back(channel, message_json);
}

// Runs jobs until the queue is empty and returns how many ran. Jobs posted by a running job count
// too: one job that posts another gives 2.
std::size_t MockRuntime::pump() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      main_ = std::this_thread::get_id();
      if (jobs_.empty()) return n;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the lock released, since a job may call post_to_main_thread or is_main_thread,
    // which take the same mutex.
    job();
    ++n;
  }
}

void MockRuntime::close_loop() {
  // Declared outside the locked block, so the dropped jobs and what they captured are destroyed
  // after the mutex is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
}

int MockRuntime::run(App&, std::function<Result<void>()> ready) {
  {
    std::lock_guard lock(mutex_);
    main_ = std::this_thread::get_id();
  }
  if (auto r = ready(); !r) return 1;
  while (!quit_called_) {
    pump();
    std::unique_lock lock(mutex_);
    // quit sets its flag without taking the mutex, so its notification can fall between the check
    // and the wait; the 5 ms limit bounds that delay.
    cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !jobs_.empty() || quit_called_; });
  }
  // Jobs queued before the quit was noticed still run here.
  pump();
  return 0;
}

void MockRuntime::quit(bool relaunch) {
  // Set before quit_called_, so a loop that sees the quit also finds the relaunch wish. A later
  // quit(false) does not take it back.
  if (relaunch) relaunch_ = true;
  quit_called_ = true;
  cv_.notify_all();
}

Result<Json> MockRuntime::window_query(const std::string& label, const std::string& query) {
  if (label != "main") return err("window not found");
  if (query == "scale_factor") return Json(1.0);
  if (query == "title") return Json("mock");
  return err("window." + query + " is not available in this shell");
}

Json MockRuntime::file_dialog(const FileDialogRequest& request) {
  file_dialogs.push_back(request);
  return next_file_dialog_answer;
}

void MockRuntime::message_dialog(const MessageDialogRequest&) {}

std::vector<RecordedEvent> MockRuntime::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::pair<std::uint64_t, std::string>> MockRuntime::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

namespace {
// Pumps on the calling thread between waits of 1 ms, because a command that runs on the main
// thread would otherwise never reply. There is no overall time limit.
Response wait_for(MockRuntime& rt, std::future<Response>& f) {
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) rt.pump();
  return f.get();
}

Response call(App& app, MockRuntime& rt, Invocation inv, std::shared_ptr<std::promise<Response>> promise) {
  auto future = promise->get_future();
  app.handle(std::move(inv));
  return wait_for(rt, future);
}
}  // namespace

Response invoke_and_wait(App& app, MockRuntime& rt, const std::string& command, const std::string& json,
                         std::string window_label, bool local) {
  auto promise = std::make_shared<std::promise<Response>>();
  auto sink = std::make_shared<ReplySink>([promise](Response r) { promise->set_value(std::move(r)); });
  Invocation inv = make_invocation(command, "application/json", Bytes(json.begin(), json.end()), {},
                                   std::move(window_label), local, sink);
  return call(app, rt, std::move(inv), promise);
}

Response invoke_raw_and_wait(App& app, MockRuntime& rt, const std::string& command, Bytes body,
                             std::vector<Header> headers, std::string window_label) {
  auto promise = std::make_shared<std::promise<Response>>();
  auto sink = std::make_shared<ReplySink>([promise](Response r) { promise->set_value(std::move(r)); });
  Invocation inv = make_invocation(command, "application/octet-stream", std::move(body), std::move(headers),
                                   std::move(window_label), true, sink);
  return call(app, rt, std::move(inv), promise);
}

}  // namespace morva::shell
