// A runtime without windows for tests: the "main thread" is whichever thread calls `pump` or
// `run`, events and channel messages are recorded, dialogs answer what the test scripted.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "morva/shell/app.h"
#include "morva/shell/runtime.h"

namespace morva::shell {

struct RecordedEvent {
  std::string name;
  std::uint64_t id;
  std::string payload_json;
};

class MockRuntime final : public Runtime {
 public:
  MockRuntime();
  bool is_main_thread() const override;
  Result<void> post_to_main_thread(std::function<void()> job) override;
  void emit_event(const std::string& name, std::uint64_t id, const Json& payload) override;
  void send_channel(const std::string& window_label, std::uint64_t channel, const std::string& message_json) override;
  int run(App& app, std::function<Result<void>()> ready) override;
  void quit(bool relaunch) override;
  std::vector<std::string> window_labels() const override { return {"main"}; }
  Result<Json> window_query(const std::string& label, const std::string& query) override;
  Json file_dialog(const FileDialogRequest& request) override;
  void message_dialog(const MessageDialogRequest& request) override;

  // Runs the queued main-thread jobs on the calling thread (which becomes the main thread).
  std::size_t pump();
  // Makes later posts fail, as after the event loop ended.
  void close_loop();

  std::vector<RecordedEvent> events() const;
  std::vector<std::pair<std::uint64_t, std::string>> channel_messages() const;
  bool quit_called() const { return quit_called_; }
  bool relaunch_requested() const { return relaunch_; }
  Json next_file_dialog_answer = nullptr;
  std::vector<FileDialogRequest> file_dialogs;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<RecordedEvent> events_;
  std::vector<std::pair<std::uint64_t, std::string>> channel_;
  std::thread::id main_;
  bool closed_ = false;
  std::atomic<bool> quit_called_{false};
  std::atomic<bool> relaunch_{false};
};

// Invokes a command the way the page does and waits for its one reply, pumping the mock's main
// thread meanwhile. `json` is the body text (application/json); bytes make a raw-body call.
Response invoke_and_wait(App& app, MockRuntime& rt, const std::string& command, const std::string& json,
                         std::string window_label = "main", bool local = true);
Response invoke_raw_and_wait(App& app, MockRuntime& rt, const std::string& command, Bytes body,
                             std::vector<Header> headers, std::string window_label = "main");

}  // namespace morva::shell
