/*
 * Assembles the application and routes each invocation from a page to the code that answers it. A
 * Builder gathers plugins, a setup hook and a command handler, and build makes an App of them.
 * App::handle sends names that start with "plugin:" through a permission check, a lookup and a
 * check of their paths, then runs the command on the main thread, as a task or as a blocking job;
 * other names go to the application's handler. Events reach the runtime through an emitter that
 * can be cut off from it, so its holders may outlive the App.
 */
#include "morva/shell/app.h"

#include <cstdio>
#include <thread>

namespace morva::shell {

// Ids come from a counter, so closing a resource does not hand its id to the next one added.
std::uint32_t ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  std::uint32_t rid = next_++;
  items_.emplace(rid, std::make_pair(type, std::move(resource)));
  return rid;
}

// False when the id is unknown or already closed. If the table held the last reference, the
// resource's destructor runs here with the lock held.
bool ResourceTable::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  return items_.erase(rid) > 0;
}

App::App(AppContext context, std::vector<Plugin> plugins, std::shared_ptr<StateMap> states, SetupHook setup,
         CommandHandler handler, std::unique_ptr<Runtime> runtime)
    : context_(std::move(context)),
      permissions_(context_.capability),
      states_(std::move(states)),
      setup_(std::move(setup)),
      handler_(std::move(handler)),
      runtime_(std::move(runtime)),
      tasks_(std::max(2u, std::thread::hardware_concurrency()), 512, context_.config.bridge.thread_prefix),
      emitter_(std::make_shared<EventEmitter>(runtime_.get())),
      one_way_(*this, context_.config.bridge.one_way_error_event,
               std::make_shared<OneWayLog>(std::chrono::seconds(10), [] { return std::chrono::steady_clock::now(); },
                                           [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); })) {
  // Keys look like "fs|read", the text that follows "plugin:" in an invocation. The names are also
  // kept apart, so handle_plugin can tell an unknown plugin from an unknown command.
  for (auto& plugin : plugins) {
    plugin_names_.push_back(plugin.name);
    for (auto& command : plugin.commands) plugin_commands_[plugin.name + "|" + command.name] = std::move(command);
  }
}

// The emitter closes first, so an event from a task that is still finishing during the shutdown is
// dropped instead of reaching the runtime.
App::~App() {
  emitter_->close();
  tasks_.shutdown();
}

int App::run() {
  int status = runtime_->run(*this, [this]() -> Result<void> {
    if (setup_) return setup_(*this);
    return {};
  });
  // The destructor shuts the tasks down again, so shutdown has to bear a second call.
  tasks_.shutdown();
  return status;
}

void App::handle(Invocation inv) {
  if (inv.command.rfind("plugin:", 0) == 0) {
    handle_plugin(std::move(inv));
    return;
  }
  if (handler_ && handler_(inv, *this)) return release_payload(inv);
  if (inv.reply) inv.reply->error("Command " + inv.command + " not found");
  release_payload(inv);
}

void App::release_payload(Invocation& inv) {
  // Freeing a body of many MiB (its pages go back to the system) holds the thread long enough
  // to drop frames, so the window's thread leaves it to a worker.
  constexpr std::size_t kFreeOnMainBytes = 1 << 20;
  // The limit is 1 MiB, and a body of exactly that size still stays with the invocation, to be
  // freed along with it.
  if (inv.body_size <= kFreeOnMainBytes || !runtime_->is_main_thread()) return;
  tasks_.spawn([payload = std::make_shared<Payload>(std::move(inv.payload))] { Invocation::release_pages(*payload); });
}

void App::handle_plugin(Invocation inv) {
  // Skips the 7 characters of "plugin:", so "plugin:fs|read" leaves "fs|read". This is a view into
  // inv.command and must not be used once inv has been moved from below.
  std::string_view rest = std::string_view(inv.command).substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    inv.reply->error("Command " + inv.command + " not found");
    return;
  }
  std::string plugin(rest.substr(0, bar));
  if (std::find(plugin_names_.begin(), plugin_names_.end(), plugin) == plugin_names_.end()) {
    inv.reply->error("plugin " + plugin + " not found");
    return;
  }
  // Checked before the lookup, so a caller without permission gets the same refusal whether or not
  // the command exists.
  if (auto allowed = permissions_.check_command(inv.command, inv.window_label, inv.local); !allowed) {
    inv.reply->error(allowed.error());
    return;
  }
  auto it = plugin_commands_.find(rest);
  if (it == plugin_commands_.end()) {
    inv.reply->error(std::string(rest) + " is not available in this shell");
    return;
  }
  const PluginCommand& command = it->second;
  // The body may run after this method has returned, so it shares ownership of the invocation. It
  // refers to the command inside plugin_commands_, whose entry must therefore stay in place.
  auto shared = std::make_shared<Invocation>(std::move(inv));
  auto body = [this, &command, shared] {
    std::vector<std::filesystem::path> checked;
    if (command.paths) {
      auto paths = command.paths(*shared);
      if (!paths) {
        shared->reply->error(paths.error());
        return;
      }
      // One refused path refuses the whole command. The command receives what check_path returned,
      // in the order of the request.
      for (const auto& p : *paths) {
        auto c = permissions_.check_path(shared->command, p);
        if (!c) {
          shared->reply->error(c.error());
          return;
        }
        checked.push_back(std::move(*c));
      }
    }
    command.run(*shared, *this, checked);
  };
  switch (command.runs) {
    case PluginCommand::Runs::Main:
      if (auto r = post_to_main_thread(body); !r) shared->reply->error(r.error());
      break;
    case PluginCommand::Runs::Task:
      if (!tasks_.spawn(body)) shared->reply->error("the task runtime has shut down");
      break;
    case PluginCommand::Runs::Blocking:
      // The bool only gives the job a result type. The command sends its own reply, so the
      // completion has something to send only after an abort.
      tasks_.spawn_job<bool>(
          [body] {
            body();
            return true;
          },
          [shared](std::optional<bool>, std::optional<JobAbort> abort) {
            if (abort) shared->reply->error(abort->description);
          });
      break;
  }
}

void EventEmitter::emit(const std::string& name, const Json& payload) {
  // Taking the id and sending under one lock keeps ids in sending order, and makes close wait for
  // an emit in progress.
  std::lock_guard lock(mutex_);
  if (runtime_) runtime_->emit_event(name, next_id_++, payload);
}

void EventEmitter::close() {
  std::lock_guard lock(mutex_);
  runtime_ = nullptr;
}

void App::send_channel(const std::string& window_label, std::uint64_t channel, const Json& message) {
  runtime_->send_channel(window_label, channel, to_json_text(message));
}

// On the main thread the job has finished when this returns; from another thread it is only
// queued, and the result tells whether the posting worked.
Result<void> App::run_on_main_thread(std::function<void()> job) {
  if (runtime_->is_main_thread()) {
    job();
    return {};
  }
  return runtime_->post_to_main_thread(std::move(job));
}

Result<void> App::post_to_main_thread(std::function<void()> job) { return runtime_->post_to_main_thread(std::move(job)); }

Builder::Builder() : states_(std::make_shared<StateMap>()) {}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context, std::unique_ptr<Runtime> runtime) {
  // The plugins, hook and handler are moved out of the builder, so it serves for one build, even
  // one that fails.
  std::vector<Plugin> all = core_plugins();
  for (auto& p : plugins_) all.push_back(std::move(p));
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (all[i].name == all[j].name) return err("plugin " + all[i].name + " registered twice");
  if (!runtime) return err("no runtime");
  return std::make_unique<App>(std::move(context), std::move(all), states_, std::move(setup_), std::move(handler_),
                               std::move(runtime));
}

}  // namespace morva::shell
