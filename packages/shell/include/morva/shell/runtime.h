// The narrow interface between the application core and a windowing implementation: the GTK and
// WebKitGTK runtime (gtk/), or the mock runtime of the tests, which has no window at all.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "morva/shell/json.h"
#include "morva/shell/result.h"

namespace morva::shell {

class App;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogRequest {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  std::string title;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct MessageDialogRequest {
  std::string title;
  std::string message;
  std::string kind;  // "info", "warning" or "error"
  std::string ok_label;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Thread-safe: yes.
  virtual bool is_main_thread() const = 0;
  // Thread-safe: yes. Queues the job for the main thread's event loop; it runs once. An error means
  // it was dropped unrun (the loop has ended).
  virtual Result<void> post_to_main_thread(std::function<void()> job) = 0;
  // Thread-safe: yes; never blocks on the page. Delivers one event to every window, in call order.
  virtual void emit_event(const std::string& name, std::uint64_t id, const Json& payload) = 0;
  // Thread-safe: yes. One message of a channel to the window that opened it.
  virtual void send_channel(const std::string& window_label, std::uint64_t channel,
                            const std::string& message_json) = 0;

  // Main thread only. Opens the windows of the configuration, calls `ready` once the loop runs,
  // and returns the exit status when the loop ends.
  virtual int run(App& app, std::function<Result<void>()> ready) = 0;
  // Thread-safe: yes. Ends the loop; with `relaunch` the process starts itself anew afterwards.
  virtual void quit(bool relaunch) = 0;

  virtual std::vector<std::string> window_labels() const = 0;
  // A query of a window or its webview ("inner_size", "scale_factor", "title", ...); main thread.
  virtual Result<Json> window_query(const std::string& label, const std::string& query) = 0;

  // Modal dialogs; main thread. Open/save answer a path, a list or null (cancelled).
  virtual Json file_dialog(const FileDialogRequest& request) = 0;
  virtual void message_dialog(const MessageDialogRequest& request) = 0;
};

}  // namespace morva::shell
