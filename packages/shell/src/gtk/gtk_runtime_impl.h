// Internal: the GTK runtime's state, shared by its files (window, scheme, events, drop, dialogs).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morva/shell/app.h"
#include "morva/shell/gtk_runtime.h"

namespace morva::shell::gtk {

struct DropState {
  bool hovering = false;
  bool dropping = false;
  bool leave_pending = false;
  bool want_enter = false;
  std::vector<std::string> paths;
};

class GtkRuntime;

struct WindowHandle {
  std::string label;
  GtkRuntime* runtime = nullptr;  // set when the window takes script messages
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  DropState drop;
};

// A request body that crosses in parts (see the bridge's client): the parts that have arrived,
// kept until the last part, sent as the command itself, names them. A part that names its byte
// offset is put there (parts sent together may arrive in any order); one that names none follows
// the parts kept before it.
struct BodyParts {
  struct Part {
    std::uint64_t at = 0;
    std::size_t size = 0;
    std::vector<GBytes*> chunks;  // owned by the BodyParts
  };
  BodyParts() = default;
  BodyParts(const BodyParts&) = delete;
  BodyParts& operator=(const BodyParts&) = delete;
  ~BodyParts() {
    for (Part& p : parts)
      for (GBytes* c : p.chunks) g_bytes_unref(c);
  }
  std::string label;        // the window the parts came from
  std::vector<Part> parts;  // in arrival order
  std::size_t size = 0;
  std::uint64_t started = 0;  // arrival order, so the oldest unfinished body goes first
};

class GtkRuntime final : public Runtime {
 public:
  explicit GtkRuntime(GtkRuntimeOptions options);
  ~GtkRuntime() override;

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<void> post_to_main_thread(std::function<void()> job) override;
  void emit_event(const std::string& name, std::uint64_t id, const Json& payload) override;
  void send_channel(const std::string& window_label, std::uint64_t channel, const std::string& message_json) override;
  int run(App& app, std::function<Result<void>()> ready) override;
  void quit(bool relaunch) override;
  std::vector<std::string> window_labels() const override;
  Result<Json> window_query(const std::string& label, const std::string& query) override;
  Json file_dialog(const FileDialogRequest& request) override;
  void message_dialog(const MessageDialogRequest& request) override;

  // Used by the concern files.
  App* app() { return app_; }
  // The application's names for the bridge: its scheme (whose origin is the embedded interface;
  // everything else is a foreign page), the IPC path, the page global and the events. Known from
  // `run` on, when the runtime learns its application.
  const BridgeNames& names() const { return *names_.load(std::memory_order_acquire); }
  WindowHandle* window_of(WebKitWebView* view);
  void queue_script(const std::string& window_label, std::string script);  // "" = every window
  // Bodies arriving in parts, by id. Main thread only.
  std::map<std::string, std::unique_ptr<BodyParts>>& body_parts() { return body_parts_; }
  std::uint64_t next_body_order() { return ++body_order_; }

 private:
  void create_context();
  void create_window(const WindowConfig& config);
  void attach_one_way_messages(WindowHandle& window, WebKitUserContentManager* content);
  void attach_reply_messages(WindowHandle& window, WebKitUserContentManager* content);
  void flush_scripts();
  static void script_ran(GObject* view, GAsyncResult* result, gpointer self);
  void end_loop();

  GtkRuntimeOptions options_;
  std::thread::id main_thread_;
  App* app_ = nullptr;
  // Set once by `run`; read by any thread that emits to the page.
  std::atomic<const BridgeNames*> names_{nullptr};
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  std::vector<std::unique_ptr<WindowHandle>> windows_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> relaunch_{false};
  // The running executable, read at start: once an update has been renamed over it,
  // /proc/self/exe names the replaced file, which is gone.
  std::filesystem::path executable_;
  int exit_status_ = 0;

  std::map<std::string, std::unique_ptr<BodyParts>> body_parts_;
  std::uint64_t body_order_ = 0;
  std::mutex scripts_mutex_;
  std::deque<std::pair<std::string, std::string>> scripts_;  // window label ("" all), script
  bool flush_scheduled_ = false;
  int evaluations_ = 0;                 // scripts the pages are still running; main thread only
  GCancellable* evaluating_ = nullptr;  // cancelled when the windows go, so no late end sees them
};

// The most script text one evaluation hands to the pages; a larger event crosses in parts.
inline constexpr std::size_t kScriptBytes = 256 << 10;
// The most script text that goes while the pages still run an earlier batch.
inline constexpr std::size_t kBehindBytes = 4 << 10;

// A string as a script's string literal.
std::string js_string(std::string_view s);

// The scripts that deliver one event to a page through its bridge object `shell` (a script
// prefix to which a method call is appended), in order: one, or for a payload larger than
// kScriptBytes its parts and then the event.
std::vector<std::string> event_scripts(const std::string& shell, const std::string& name, std::uint64_t id,
                                       const Json& payload);

// Concern files.
void register_scheme(GtkRuntime& rt, WebKitWebContext* context);
void attach_navigation_policy(GtkRuntime& rt, WebKitWebView* view);
void attach_drop_events(GtkRuntime& rt, WindowHandle& window);
// Asks whether to leave a page whose beforeunload handler wants to stay; answers WebKit's dialog
// and returns the answer (true: leave).
bool confirm_leaving(GtkWindow* parent, WebKitScriptDialog* dialog);
// For the window's delete-event: asks the page whether it wants to stay (no time limit), then
// asks the user when it does, and closes the window when the page or the user agrees. False when
// the window is to close at once (its web process no longer answers).
bool close_when_the_page_agrees(GtkWidget* window, WebKitWebView* view);

}  // namespace morva::shell::gtk
