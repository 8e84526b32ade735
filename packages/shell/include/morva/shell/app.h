// The application core: managed state, plugins, the program's command handler, events, the
// main-thread service and the task runtime, independent of any windowing code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "morva/shell/context.h"
#include "morva/shell/invocation.h"
#include "morva/shell/one_way.h"
#include "morva/shell/permissions.h"
#include "morva/shell/plugin.h"
#include "morva/shell/runtime.h"
#include "morva/shell/task_runtime.h"

namespace morva::shell {

class App;

// The program's own commands: answers whether it took the invocation.
using CommandHandler = std::function<bool(Invocation&, App&)>;
// Runs once on the main thread when the event loop is ready; an error stops the program.
using SetupHook = std::function<Result<void>(App&)>;

// One managed value per type; the first registration of a type wins. Thread-safe: yes.
class StateMap {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Handles to native objects that the page refers to by number (open files, found updates).
class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> resource) {
    return add_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(resource)));
  }
  // Null when the id is unknown or names a resource of another type.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.first != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.second);
  }
  bool close(std::uint32_t rid);

 private:
  std::uint32_t add_erased(std::type_index type, std::shared_ptr<void> resource);
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

// Sends events for as long as its application lives and does nothing after that. Threads that may
// outlive the application (the audio engine's) keep this handle instead of the application.
// Thread-safe: yes.
class EventEmitter {
 public:
  explicit EventEmitter(Runtime* runtime) : runtime_(runtime) {}
  // Sends an event to every window, in emit order; never blocks on the page.
  void emit(const std::string& name, const Json& payload);
  // The application is going: later events are dropped.
  void close();

 private:
  std::mutex mutex_;
  Runtime* runtime_;
  std::uint64_t next_id_ = 1;
};

class App {
 public:
  App(AppContext context, std::vector<Plugin> plugins, std::shared_ptr<StateMap> states, SetupHook setup,
      CommandHandler handler, std::unique_ptr<Runtime> runtime);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Main thread. Runs the event loop until the application quits; returns the exit status.
  int run();

  // Thread-safe: yes. Routes one invocation: plugin commands through the permission set, the
  // others to the program's handler; "Command … not found" when nobody takes it.
  void handle(Invocation inv);
  // Main thread. One one-way message of the page ("<command>\n<JSON arguments>"), handled like an
  // invocation from `window_label` after the ones that came before it; its reply is dropped.
  void handle_one_way(std::string message, std::string window_label, bool local) {
    one_way_.push(std::move(message), std::move(window_label), local);
  }

  // Thread-safe: yes. Sends an event to every window, in emit order; never blocks on the page.
  void emit(const std::string& name, const Json& payload) { emitter_->emit(name, payload); }
  // Thread-safe: yes. The same, through a handle that may outlive the application.
  std::shared_ptr<EventEmitter> event_emitter() const { return emitter_; }
  // Thread-safe: yes. One message on a channel that the page passed as an argument.
  void send_channel(const std::string& window_label, std::uint64_t channel, const Json& message);

  // Thread-safe: yes. The job runs on the main thread: at once when called there, else queued.
  Result<void> run_on_main_thread(std::function<void()> job);
  // Thread-safe: yes. Always queues (also from the main thread).
  Result<void> post_to_main_thread(std::function<void()> job);

  template <class T>
  bool manage(T value) { return states_->manage<T>(std::make_shared<T>(std::move(value))); }
  // For states that cannot move (they hold a lock): built in place.
  template <class T, class... Args>
  bool manage_new(Args&&... args) { return states_->manage<T>(std::make_shared<T>(std::forward<Args>(args)...)); }
  template <class T>
  std::shared_ptr<T> state() const { return states_->get<T>(); }

  TaskRuntime& tasks() { return tasks_; }
  ResourceTable& resources() { return resources_; }
  Runtime& runtime() { return *runtime_; }
  const AppContext& context() const { return context_; }
  const PermissionChecker& permissions() const { return permissions_; }

  // Thread-safe: yes. Ends the event loop; with `relaunch` the program starts itself again.
  void quit(bool relaunch = false) { runtime_->quit(relaunch); }

 private:
  void handle_plugin(Invocation inv);
  // Frees a large payload that the handler left in the invocation on a worker thread.
  void release_payload(Invocation& inv);

  AppContext context_;
  PermissionChecker permissions_;
  std::map<std::string, PluginCommand, std::less<>> plugin_commands_;  // "fs|read_file"
  std::vector<std::string> plugin_names_;
  std::shared_ptr<StateMap> states_;
  SetupHook setup_;
  CommandHandler handler_;
  std::unique_ptr<Runtime> runtime_;
  TaskRuntime tasks_;
  ResourceTable resources_;
  std::shared_ptr<EventEmitter> emitter_;
  OneWayQueue one_way_;  // after tasks_: the pool has stopped before it goes
};

// Assembles an application: plugins, managed states, the set-up hook and the command handler.
class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(T value) {
    states_->manage<T>(std::make_shared<T>(std::move(value)));
    return *this;
  }
  template <class T, class... Args>
  Builder& manage_new(Args&&... args) {
    states_->manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Fails when two plugins share a name.
  Result<std::unique_ptr<App>> build(AppContext context, std::unique_ptr<Runtime> runtime);

 private:
  std::vector<Plugin> plugins_;
  std::shared_ptr<StateMap> states_;
  SetupHook setup_;
  CommandHandler handler_;
};

// The framework's built-in plugins.
Plugin fs_plugin();
Plugin dialog_plugin();
Plugin updater_plugin();
Plugin process_plugin();
// Always present, as the framework's core: app, event, path, window, webview, resources.
std::vector<Plugin> core_plugins();

}  // namespace morva::shell
