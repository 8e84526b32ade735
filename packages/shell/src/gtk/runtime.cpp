// The GTK runtime's core: the main loop, main-thread jobs, the queue that delivers events and
// channel messages to the pages in order, relaunch, and signals that end the program.
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "gtk_runtime_impl.h"

namespace morva::shell {

extern const char* const kBridgeScript;  // bridge.js, compiled in

namespace gtk {

namespace {

// How often the web process measures its own memory (see create_context).
constexpr double kPageMemoryCheckSeconds = 24 * 60 * 60;

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The page's bridge object, when the page has one: "<global>&&<global>.", to which a method
// call is appended.
std::string page_object(const BridgeNames& names) {
  const std::string global = "window[" + js_string(names.page_global) + "]";
  return global + "&&" + global + ".";
}

std::string page_call(const BridgeNames& names, const char* method) { return page_object(names) + method + "("; }

// The bridge script, told the application's names.
std::string bridge_script(const BridgeNames& names) {
  const Json given = {{"global", names.page_global},
                      {"ipcPath", names.ipc_path},
                      {"messageHandler", names.message_handler},
                      {"replyHandler", names.reply_handler},
                      {"headerPrefix", names.header_prefix},
                      {"channelKey", names.channel_key}};
  return std::string("(") + kBridgeScript + ")(" + to_json_text(given) + ");";
}

}  // namespace

GtkRuntime::GtkRuntime(GtkRuntimeOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()), evaluating_(g_cancellable_new()) {
  std::error_code ec;
  executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
}

GtkRuntime::~GtkRuntime() {
  alive_ = false;
  g_cancellable_cancel(evaluating_);
  g_object_unref(evaluating_);
  if (context_) g_object_unref(context_);
  if (data_manager_) g_object_unref(data_manager_);
  if (loop_) g_main_loop_unref(loop_);
}

Result<void> GtkRuntime::post_to_main_thread(std::function<void()> job) {
  if (!alive_) return err("the event loop is not running");
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), drop_job);
  return {};
}

void GtkRuntime::queue_script(const std::string& window_label, std::string script) {
  bool schedule = false;
  {
    std::lock_guard lock(scripts_mutex_);
    scripts_.emplace_back(window_label, std::move(script));
    if (!flush_scheduled_) flush_scheduled_ = schedule = true;
  }
  if (schedule && !post_to_main_thread([this] { flush_scripts(); })) {
    // No loop yet (or any more): the scripts wait for `run`, which flushes them.
    std::lock_guard lock(scripts_mutex_);
    flush_scheduled_ = false;
  }
}

void GtkRuntime::flush_scripts() {
  // The pages run one batch at a time: the next goes when they have run the last, so a page
  // never holds a backlog of scripts that it would run in one go (a large event's parts), and
  // its own work (timers, replies) runs between them. A batch is the waiting scripts up to
  // kScriptBytes (at least one). A small batch (a few short events) goes while the one
  // before it still runs, so that it waits in the page's queue instead of for the earlier
  // batch's answer to come back first; one such at a time.
  std::deque<std::pair<std::string, std::string>> batch;
  bool more = false;
  {
    std::lock_guard lock(scripts_mutex_);
    flush_scheduled_ = false;
    if (evaluations_ > 1) return;  // script_ran flushes
    const std::size_t limit = evaluations_ == 0 ? kScriptBytes : kBehindBytes;
    if (evaluations_ > 0 && (scripts_.empty() || scripts_.front().second.size() > limit)) return;
    std::size_t taken = 0;
    while (!scripts_.empty() && (batch.empty() || taken + scripts_.front().second.size() <= limit)) {
      taken += scripts_.front().second.size();
      batch.push_back(std::move(scripts_.front()));
      scripts_.pop_front();
    }
    more = !scripts_.empty();
  }
  // One evaluation per window keeps the emit order and costs one round trip to the web process.
  for (auto& w : windows_) {
    if (!w->view) continue;
    // A lone script (a large event's part, say) goes as it is: copying it would hold the main thread.
    std::vector<const std::string*> mine;
    std::size_t size = 0;
    for (const auto& [label, s] : batch)
      if (label.empty() || label == w->label) {
        mine.push_back(&s);
        size += s.size();
      }
    if (size == 0) continue;
    std::string joined;
    if (mine.size() > 1) {
      joined.reserve(size);
      for (const std::string* s : mine) joined += *s;
    }
    const std::string& script = mine.size() > 1 ? joined : *mine.front();
    ++evaluations_;
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        evaluating_, &GtkRuntime::script_ran, this);
  }
  // No page took the batch: the rest goes (or is dropped) on the next turn.
  if (more && evaluations_ == 0) {
    std::lock_guard lock(scripts_mutex_);
    if (!flush_scheduled_ && post_to_main_thread([this] { flush_scripts(); })) flush_scheduled_ = true;
  }
}

void GtkRuntime::script_ran(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return;  // the runtime let its windows go and may be gone too
  auto* rt = static_cast<GtkRuntime*>(self);
  --rt->evaluations_;
  rt->flush_scripts();
}

void GtkRuntime::emit_event(const std::string& name, std::uint64_t id, const Json& payload) {
  if (!names_.load(std::memory_order_acquire)) return;  // not running: no page to reach yet
  for (std::string& script : event_scripts(page_object(names()), name, id, payload))
    queue_script("", std::move(script));
}

void GtkRuntime::send_channel(const std::string& window_label, std::uint64_t channel, const std::string& message_json) {
  if (!names_.load(std::memory_order_acquire)) return;  // not running: no page to reach yet
  queue_script(window_label, page_call(names(), "__channel") + std::to_string(channel) +
                                 "," + message_json + ");");
}

void GtkRuntime::create_context() {
  const auto& cfg = app_->context().config;
  std::string data = options_.data_dir.empty()
                         ? (std::filesystem::path(g_get_user_data_dir()) / cfg.identifier).string()
                         : options_.data_dir;
  std::string cache = options_.cache_dir.empty()
                          ? (std::filesystem::path(g_get_user_cache_dir()) / cfg.identifier).string()
                          : options_.cache_dir;
  data_manager_ = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
  // Every 30 s by default, the web process measures its own memory by reading all of
  // /proc/self/smaps on the page's thread: with a few hundred megabytes of decoded audio and some
  // thousand mappings that held the page for 50-170 ms each time. It is asked for once a day
  // instead; the system's low-memory signals still reach the page through the UI process.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kPageMemoryCheckSeconds);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager_,
                                             "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, names().scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, names().scheme.c_str());
  register_scheme(*this, context_);
}

namespace {

// A script message's text ("<command>\n<JSON arguments>"); empty for a value that is no string.
std::string message_text(JSCValue* value) {
  std::string message;
  if (!jsc_value_is_string(value)) return message;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize n = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  message.assign(data, n);
  g_bytes_unref(bytes);
  return message;
}

// Whether the window shows the embedded interface, for what only it may do.
bool shows_interface(const GtkRuntime& rt, WebKitWebView* view) {
  const char* page = webkit_web_view_get_uri(view);
  return page != nullptr && std::string_view(page).rfind(rt.names().origin() + "/", 0) == 0;
}

// The most text a message with a reply may hold: its arguments are parsed on the main thread.
constexpr std::size_t kReplyMessageMaxBytes = 64 << 10;

// A command's answer, as the reply's value: {json: text}, {bytes: base64} or {error: message}
// (WebKit carries strings and plain objects in a reply, not an ArrayBuffer).
struct ReplyValue {
  const char* member;
  std::shared_ptr<gchar> text;
  gsize size = 0;
};

ReplyValue reply_value(Response r) {
  auto copy = [](const std::string& s) { return std::shared_ptr<gchar>(g_strndup(s.data(), s.size()), g_free); };
  switch (r.kind) {
    case Response::Kind::Json:
      return {"json", copy(r.json_text), r.json_text.size()};
    case Response::Kind::Bytes: {
      std::shared_ptr<gchar> text(g_base64_encode(r.bytes.data(), r.bytes.size()), g_free);
      return {"bytes", text, std::strlen(text.get())};
    }
    case Response::Kind::Error:
      break;
  }
  return {"error", copy(r.json_text), r.json_text.size()};
}

// Main thread: answers the message and lets go of it and its context.
void give_reply(WebKitScriptMessageReply* reply, JSCContext* context, const ReplyValue& v) {
  GBytes* bytes = g_bytes_new_static(v.text.get(), v.size);  // the string copies it
  JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(object, v.member, text);
  webkit_script_message_reply_return_value(reply, object);
  g_object_unref(object);
  g_object_unref(text);
  g_object_unref(context);
  webkit_script_message_reply_unref(reply);
}

}  // namespace

// The page's one-way commands arrive as script messages of the window's own content manager, in
// the order the page posted them, on the main thread. They are checked as a request of that
// window would be: the page must be the embedded interface for what only it may do.
void GtkRuntime::attach_one_way_messages(WindowHandle& window, WebKitUserContentManager* content) {
  const std::string& name = names().message_handler;
  if (name.empty()) return;
  webkit_user_content_manager_register_script_message_handler(content, name.c_str());
  window.runtime = this;
  g_signal_connect(content, ("script-message-received::" + name).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto& w = *static_cast<WindowHandle*>(data);
                     if (w.view == nullptr) return;
                     std::string message = message_text(webkit_javascript_result_get_js_value(result));
                     w.runtime->app()->handle_one_way(std::move(message), w.label, shows_interface(*w.runtime, w.view));
                   }),
                   &window);
}

// Commands sent as script messages with a reply, checked as the window's one-way commands are;
// each is answered through its message whenever the command answers, from whichever thread.
void GtkRuntime::attach_reply_messages(WindowHandle& window, WebKitUserContentManager* content) {
  const std::string& name = names().reply_handler;
  if (name.empty()) return;
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
  window.runtime = this;
  g_signal_connect(
      content, ("script-message-with-reply-received::" + name).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
        auto& w = *static_cast<WindowHandle*>(data);
        if (w.view == nullptr) return FALSE;
        GtkRuntime* rt = w.runtime;
        webkit_script_message_reply_ref(reply);
        auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        auto sink = std::make_shared<ReplySink>([rt, reply, context](Response r) {
          ReplyValue v = reply_value(std::move(r));  // bytes are encoded where the command answered
          if (rt->is_main_thread()) return give_reply(reply, context, v);
          // Once the loop has ended the page is gone with it, and the reply with the page.
          (void)rt->post_to_main_thread([reply, context, v] { give_reply(reply, context, v); });
        });
        std::string message = message_text(value);
        const auto newline = message.find('\n');
        if (newline == std::string::npos) {
          sink->error("a message without arguments");
          return TRUE;
        }
        if (message.size() > kReplyMessageMaxBytes) {
          sink->error("a message of " + std::to_string(message.size()) + " bytes is over the limit of " +
                      std::to_string(kReplyMessageMaxBytes));
          return TRUE;
        }
        Bytes body(message.begin() + static_cast<std::ptrdiff_t>(newline) + 1, message.end());
        message.resize(newline);
        rt->app()->handle(make_invocation(std::move(message), "application/json", std::move(body), {}, w.label,
                                          shows_interface(*rt, w.view), std::move(sink)));
        return TRUE;
      }),
      &window);
}

WindowHandle* GtkRuntime::window_of(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

void GtkRuntime::create_window(const WindowConfig& config) {
  auto handle = std::make_unique<WindowHandle>();
  handle->label = config.label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  const Icon& icon = app_->context().default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  attach_one_way_messages(*handle, content);
  attach_reply_messages(*handle, content);
  const std::string script = bridge_script(names());
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  handle->window = window;
  handle->view = WEBKIT_WEB_VIEW(view);
  attach_navigation_policy(*this, handle->view);
  attach_drop_events(*this, *handle);
  gtk_container_add(GTK_CONTAINER(window), view);

  // Closing the window asks the page first. WebKit's try-close runs the page's beforeunload
  // handlers, but closes the page anyway when the web process has not begun them within 50 ms,
  // which a busy page (decks drawing and publishing) often misses, and the loaded decks would be
  // lost unasked. So the page's guard is asked here, with no time limit, as a cancelable
  // beforeunload event: a page that wants to stay gets the confirm, one that does not closes. A
  // web process that no longer answers cannot agree, so its window closes at once.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer h) -> gboolean {
                     return close_when_the_page_agrees(w, static_cast<WindowHandle*>(h)->view);
                   }),
                   handle.get());
  // The page's own window.close(), and a try-close the page agreed to.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer h) {
                     gtk_widget_destroy(static_cast<WindowHandle*>(h)->window);
                   }),
                   handle.get());
  // A navigation away from a page that wants to stay (a reload, say) asks the same question.
  g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer h) -> gboolean {
                     if (webkit_script_dialog_get_dialog_type(d) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
                     confirm_leaving(GTK_WINDOW(static_cast<WindowHandle*>(h)->window), d);
                     return TRUE;
                   }),
                   handle.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     auto* rt = static_cast<GtkRuntime*>(self);
                     bool any = false;
                     for (auto& h : rt->windows_) {
                       if (h->window == w) {
                         // The view is still whole here; its content manager may outlive the handle.
                         if (h->view)
                           g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(h->view), h.get());
                         h->window = nullptr;
                         h->view = nullptr;
                       }
                       if (h->window) any = true;
                     }
                     if (!any) rt->end_loop();
                   }),
                   this);
  std::string url = names().origin() + "/" + (config.url.empty() ? std::string("index.html") : config.url);
  webkit_web_view_load_uri(handle->view, url.c_str());
  gtk_widget_show_all(window);
  windows_.push_back(std::move(handle));
}

void GtkRuntime::end_loop() {
  alive_ = false;
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

namespace {
// The runtime whose loop a quit signal ends (main thread only; the signal sources dispatch there).
GtkRuntime* g_signalled_runtime = nullptr;
bool g_quit_requested = false;  // a quit signal came before any loop ran (main thread only)

gboolean on_quit_signal(gpointer) {
  if (g_signalled_runtime) g_signalled_runtime->quit(false);
  else g_quit_requested = true;
  return G_SOURCE_CONTINUE;
}
}  // namespace

int GtkRuntime::run(App& app, std::function<Result<void>()> ready) {
  app_ = &app;
  names_.store(&app.context().config.bridge, std::memory_order_release);
  main_thread_ = std::this_thread::get_id();
  loop_ = g_main_loop_new(nullptr, FALSE);
  alive_ = true;
  create_context();
  for (const auto& w : app.context().config.windows) create_window(w);
  install_quit_signal_handlers();
  g_signalled_runtime = this;
  if (g_quit_requested) {
    g_quit_requested = false;
    g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer self) -> gboolean {
      static_cast<GtkRuntime*>(self)->end_loop();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }
  // The set-up hook runs once the loop is running.
  auto* hook = new std::function<Result<void>()>(std::move(ready));
  g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer data) -> gboolean {
    auto* pair = static_cast<std::pair<GtkRuntime*, std::function<Result<void>()>*>*>(data);
    auto r = (*pair->second)();
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      pair->first->exit_status_ = 1;
      pair->first->quit(false);
    }
    delete pair->second;
    delete pair;
    return G_SOURCE_REMOVE;
  }, new std::pair<GtkRuntime*, std::function<Result<void>()>*>(this, hook), nullptr);

  flush_scripts();
  g_main_loop_run(loop_);
  alive_ = false;
  g_signalled_runtime = nullptr;

  // Close what is still open, then give the web and network processes a moment to write the
  // website data (local storage, IndexedDB) before the process ends. Scripts still running end
  // cancelled, without touching the runtime.
  g_cancellable_cancel(evaluating_);
  for (auto& w : windows_)
    if (w->window) gtk_widget_destroy(w->window);
  windows_.clear();
  if (context_) {
    g_object_unref(context_);
    context_ = nullptr;
  }
  if (data_manager_) {
    g_object_unref(data_manager_);
    data_manager_ = nullptr;
  }
  gint64 until = g_get_monotonic_time() + 300 * 1000;
  while (g_get_monotonic_time() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
  }

  if (relaunch_) {
    if (!executable_.empty()) {
      // Descriptors that libraries opened without close-on-exec (the sound server's client
      // sockets, say) would live on in the new image, which never serves them, and a server that
      // waits on the old client then stalls the new one's start. They close with the exec, and
      // stay open when it fails.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      char* argv[] = {const_cast<char*>(executable_.c_str()), nullptr};
      ::execv(executable_.c_str(), argv);
    }
    std::fprintf(stderr, "shell: relaunch failed: %s\n",
                 executable_.empty() ? "the running executable is unknown" : std::strerror(errno));
  }
  return exit_status_;
}

void GtkRuntime::quit(bool relaunch) {
  if (relaunch) relaunch_ = true;
  if (is_main_thread()) {
    end_loop();
    return;
  }
  g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer self) -> gboolean {
    static_cast<GtkRuntime*>(self)->end_loop();
    return G_SOURCE_REMOVE;
  }, this, nullptr);
}

std::vector<std::string> GtkRuntime::window_labels() const {
  std::vector<std::string> out;
  for (const auto& w : windows_)
    if (w->window) out.push_back(w->label);
  return out;
}

Result<Json> GtkRuntime::window_query(const std::string& label, const std::string& query) {
  WindowHandle* w = nullptr;
  for (auto& h : windows_)
    if (h->label == label && h->window) w = h.get();
  if (w == nullptr) return err("window not found");
  GtkWindow* win = GTK_WINDOW(w->window);
  int scale = gtk_widget_get_scale_factor(w->window);
  auto size = [&](int width, int height) { return Json{{"width", width * scale}, {"height", height * scale}}; };
  auto pos = [&](int x, int y) { return Json{{"x", x * scale}, {"y", y * scale}}; };
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (query == "scale_factor") return Json(static_cast<double>(scale));
  if (query == "title") return Json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (query == "inner_size" || query == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    return size(a.width, a.height);
  }
  if (query == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return size(width, height);
  }
  if (query == "inner_position" || query == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return pos(x, y);
  }
  if (query == "webview_position") return pos(0, 0);
  if (query == "internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return Json(nullptr);
  }
  if (query == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(w->window)));
  if (query == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(win)));
  if (query == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(win)));
  if (query == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (query == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (query == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(win)));
  if (query == "is_resizable" || query == "is_maximizable") return Json(static_cast<bool>(gtk_window_get_resizable(win)));
  if (query == "is_closable") return Json(static_cast<bool>(gtk_window_get_deletable(win)));
  if (query == "is_minimizable" || query == "is_enabled") return Json(true);
  if (query == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (query == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  return err("window." + query + " is not available in this shell");
}

}  // namespace gtk

void install_quit_signal_handlers() {
  static bool installed = false;  // main thread only
  if (installed) return;
  installed = true;
  // The sources stay for the whole process: removing the last one would give the signal its
  // default action back, and a signal during the shutdown that writes website data would kill.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, gtk::on_quit_signal, nullptr);
}

Result<std::unique_ptr<Runtime>> make_gtk_runtime(GtkRuntimeOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open a display (gtk_init failed)");
  return std::unique_ptr<Runtime>(std::make_unique<gtk::GtkRuntime>(std::move(options)));
}

}  // namespace morva::shell
