// The framework's core plugins: app, event, path, window and webview queries, resources.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "morva/shell/app.h"
#include "morva/shell/args.h"

namespace morva::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* kShellVersion = "2.0.0";

using Run = std::function<void(Invocation&, App&, const std::vector<fs::path>&)>;

// Leaves c.paths unset, so the commands built here name no path for a scope check.
PluginCommand command(std::string name, PluginCommand::Runs runs, Run run) {
  PluginCommand c;
  c.name = std::move(name);
  c.runs = runs;
  c.run = std::move(run);
  return c;
}

// A command that answers one value computed from the invocation and the application.
PluginCommand value(std::string name, std::function<Result<Json>(Invocation&, App&)> f,
                    PluginCommand::Runs runs = PluginCommand::Runs::Task) {
  // Turns the function's result into the one reply, so f returns its value or error and does not
  // reply itself.
  return command(std::move(name), runs, [f = std::move(f)](Invocation& inv, App& app, const auto&) {
    auto r = f(inv, app);
    if (r) inv.reply->ok(*r);
    else inv.reply->error(r.error());
  });
}

Plugin app_plugin() {
  Plugin p{"app", {}};
  p.commands.push_back(value("version", [](auto&, App& app) -> Result<Json> { return Json(app.context().config.version); }));
  p.commands.push_back(value("name", [](auto&, App& app) -> Result<Json> { return Json(app.context().config.product_name); }));
  p.commands.push_back(value("identifier", [](auto&, App& app) -> Result<Json> { return Json(app.context().config.identifier); }));
  p.commands.push_back(value("shell_version", [](auto&, App&) -> Result<Json> { return Json(kShellVersion); }));
  // Not installed from a bundle: the executable runs from where it was built or copied.
  p.commands.push_back(value("bundle_type", [](auto&, App&) -> Result<Json> { return Json(nullptr); }));
  // Listeners of application events live in the page; nothing to keep here.
  p.commands.push_back(value("register_listener", [](auto&, App&) -> Result<Json> { return Json(nullptr); }));
  p.commands.push_back(value("remove_listener", [](auto&, App&) -> Result<Json> { return Json(nullptr); }));
  p.commands.push_back(value("supports_multiple_windows", [](auto&, App&) -> Result<Json> { return Json(false); }));
  return p;
}

Plugin event_plugin() {
  Plugin p{"event", {}};
  // Serves both emit and emit_to; a target given to emit_to is not read, and the event goes out
  // the same way.
  auto emit = [](Invocation& inv, App& app) -> Result<Json> {
    auto event = arg<std::string>(inv, "event");
    if (!event) return err(event.error());
    // Read in place: an event's payload can be tens of MiB.
    auto payload = arg_value(inv, "payload", false);
    if (!payload) return err(payload.error());
    // A missing payload is sent as a default-constructed Json. It is a named constant because a
    // temporary in the conditional below would force a copy of the payload.
    const Json none;
    app.emit(*event, *payload ? **payload : none);
    return Json(nullptr);
  };
  p.commands.push_back(value("emit", emit));
  p.commands.push_back(value("emit_to", emit));
  // Listeners live in the page; the shell delivers every event to every window.
  static std::atomic<std::uint64_t> next{1};
  // fetch_add returns the old value, so the ids are 1, 2, 3 and so on, unique within the process
  // across windows. The shell stores nothing under them, which is why unlisten has nothing to do.
  p.commands.push_back(value("listen", [](auto&, App&) -> Result<Json> { return Json(next.fetch_add(1)); }));
  p.commands.push_back(value("unlisten", [](auto&, App&) -> Result<Json> { return Json(nullptr); }));
  return p;
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Folders of the platform by the names the page uses (XDG base directories on Linux).
Result<fs::path> base_directory(const std::string& name, const App& app) {
  std::string home = env_or("HOME", "/");
  // Each XDG variable replaces its own folder and leaves the others under HOME. With HOME=/home/u
  // and no XDG variables set, "appCache" gives /home/u/.cache/ followed by the application's
  // identifier.
  std::string data = env_or("XDG_DATA_HOME", home + "/.local/share");
  std::string config = env_or("XDG_CONFIG_HOME", home + "/.config");
  std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
  const std::string& id = app.context().config.identifier;
  if (name == "home") return fs::path(home);
  // Linux makes no difference between roaming and local data, so both names lead to the same
  // folder; appData and appLocalData below pair up likewise.
  if (name == "data" || name == "localData") return fs::path(data);
  if (name == "config") return fs::path(config);
  if (name == "cache") return fs::path(cache);
  if (name == "appData" || name == "appLocalData") return fs::path(data) / id;
  if (name == "appConfig") return fs::path(config) / id;
  if (name == "appCache") return fs::path(cache) / id;
  if (name == "appLog") return fs::path(data) / id / "logs";
  if (name == "temp") return fs::temp_directory_path();
  // The user folders have fixed English names under HOME; a desktop's own setting for them is not
  // consulted.
  if (name == "audio") return fs::path(home) / "Music";
  if (name == "desktop") return fs::path(home) / "Desktop";
  if (name == "document") return fs::path(home) / "Documents";
  if (name == "download") return fs::path(home) / "Downloads";
  if (name == "picture") return fs::path(home) / "Pictures";
  if (name == "video") return fs::path(home) / "Videos";
  return err("unknown base directory " + name);
}

// "/a/b//" becomes "/a/b", while a lone "/" stays, since stripping it would leave an empty path.
std::string strip_trailing(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Plugin path_plugin() {
  Plugin p{"path", {}};
  auto paths_arg = [](Invocation& inv) { return arg<std::vector<std::string>>(inv, "paths"); };
  p.commands.push_back(value("join", [paths_arg](Invocation& inv, App&) -> Result<Json> {
    auto paths = paths_arg(inv);
    if (!paths) return err(paths.error());
    fs::path out;
    // An absolute part replaces what was collected so far: "/a" and "/b" give "/b", not "/a/b".
    for (const auto& s : *paths) out /= s;
    // Works on the text alone: "a" and "../b" give "b" without a look at the disk, so links are
    // not resolved. A trailing slash survives here, unlike in normalize and resolve.
    return Json(out.lexically_normal().string());
  }));
  p.commands.push_back(value("normalize", [](Invocation& inv, App&) -> Result<Json> {
    auto path = arg<std::string>(inv, "path");
    if (!path) return err(path.error());
    // Normalising an empty path gives an empty path, so the current folder is named explicitly.
    if (path->empty()) return Json(".");
    return Json(strip_trailing(fs::path(*path).lexically_normal().string()));
  }));
  p.commands.push_back(value("resolve", [paths_arg](Invocation& inv, App&) -> Result<Json> {
    auto paths = paths_arg(inv);
    if (!paths) return err(paths.error());
    // Relative parts build on the process's current folder; an absolute part discards it, so "/x"
    // and "y" give "/x/y" wherever the process runs.
    fs::path out = fs::current_path();
    for (const auto& s : *paths) out /= s;
    return Json(strip_trailing(out.lexically_normal().string()));
  }));
  p.commands.push_back(value("dirname", [](Invocation& inv, App&) -> Result<Json> {
    auto path = arg<std::string>(inv, "path");
    if (!path) return err(path.error());
    // The slash must go first, because parent_path of "/a/b/" is "/a/b" and not "/a". The parent
    // of "/" is "/" itself, while a bare name such as "a" has none and is an error.
    fs::path parent = fs::path(strip_trailing(*path)).parent_path();
    if (parent.empty()) return err("path has no parent folder");
    return Json(parent.string());
  }));
  p.commands.push_back(value("basename", [](Invocation& inv, App&) -> Result<Json> {
    auto path = arg<std::string>(inv, "path");
    if (!path) return err(path.error());
    auto ext = optional_arg<std::string>(inv, "ext");
    if (!ext) return err(ext.error());
    // Stripped for the same reason as in dirname: filename of "/a/b/" would be empty. For "/" it
    // stays empty and is refused.
    std::string name = fs::path(strip_trailing(*path)).filename().string();
    if (name.empty()) return err("path has no file name");
    // Cuts the ending only if something remains: "a.txt" with ext ".txt" gives "a", but ".txt"
    // with ext ".txt" stays ".txt". The ending is compared as given, so ext "txt" leaves "a.".
    if (*ext && name.size() > (*ext)->size() && name.ends_with(**ext)) name.resize(name.size() - (*ext)->size());
    return Json(name);
  }));
  p.commands.push_back(value("extname", [](Invocation& inv, App&) -> Result<Json> {
    auto path = arg<std::string>(inv, "path");
    if (!path) return err(path.error());
    // Takes the part from the last dot, so "a.tar.gz" gives "gz" once the dot is cut off below. A
    // name such as ".profile" counts as having no extension and is an error.
    std::string ext = fs::path(*path).extension().string();
    if (ext.empty()) return err("path has no extension");
    return Json(ext.substr(1));
  }));
  p.commands.push_back(value("is_absolute", [](Invocation& inv, App&) -> Result<Json> {
    auto path = arg<std::string>(inv, "path");
    if (!path) return err(path.error());
    return Json(fs::path(*path).is_absolute());
  }));
  p.commands.push_back(value("resolve_directory", [](Invocation& inv, App& app) -> Result<Json> {
    auto dir = arg<std::string>(inv, "directory");
    if (!dir) return err(dir.error());
    auto rel = optional_arg<std::string>(inv, "path");
    if (!rel) return err(rel.error());
    auto base = base_directory(*dir, app);
    if (!base) return err(base.error());
    fs::path out = *base;
    // An empty path is skipped because appending it would put a slash at the end of the folder.
    if (*rel && !(*rel)->empty()) out /= **rel;
    // Computes a name and does not create the folder; access to it is decided when a file command
    // uses the path.
    return Json(out.lexically_normal().string());
  }));
  return p;
}

// Window and webview queries go to the runtime on the main thread.
Plugin query_plugin(std::string name, std::vector<std::string> queries) {
  Plugin p{std::move(name), {}};
  // Each handler keeps its own copy of the name, since the list is gone once this function
  // returns.
  for (auto& q : queries) {
    p.commands.push_back(value(
        q,
        [q](Invocation& inv, App& app) -> Result<Json> {
          auto label = optional_arg<std::string>(inv, "label");
          if (!label) return err(label.error());
          // The lists concern the whole application, so the label is not used for them. It is
          // still read above, and a malformed one fails the call.
          if (q == "get_all_windows" || q == "get_all_webviews") return Json(app.runtime().window_labels());
          // Without a label the question is about the window that sent it. The name is passed on
          // unchanged, and the runtime decides whether it can answer; MockRuntime, for one, knows
          // just "scale_factor" and "title" of its window "main".
          return app.runtime().window_query(label->value_or(inv.window_label), q);
        },
        PluginCommand::Runs::Main));
  }
  return p;
}

Plugin resources_plugin() {
  Plugin p{"resources", {}};
  p.commands.push_back(value("close", [](Invocation& inv, App& app) -> Result<Json> {
    auto rid = arg<std::uint32_t>(inv, "rid");
    if (!rid) return err(rid.error());
    // Reported as an error so that the page learns that its id no longer stands for an open
    // resource.
    if (!app.resources().close(*rid)) return err("resource id " + std::to_string(*rid) + " is invalid");
    return Json(nullptr);
  }));
  return p;
}

}  // namespace

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> out;
  out.push_back(app_plugin());
  out.push_back(event_plugin());
  out.push_back(path_plugin());
  // The names are passed to the runtime as written, except get_all_windows, which query_plugin
  // compares by the same spelling. Renaming one here means changing it there or in the runtime
  // too.
  out.push_back(query_plugin("window", {"get_all_windows", "inner_size", "outer_size", "inner_position",
                                        "outer_position", "scale_factor", "title", "is_visible", "is_focused",
                                        "is_maximized", "is_minimized", "is_fullscreen", "is_decorated",
                                        "is_resizable", "is_closable", "is_maximizable", "is_minimizable",
                                        "is_always_on_top", "is_enabled", "theme", "cursor_position",
                                        "current_monitor", "primary_monitor", "available_monitors"}));
  out.push_back(query_plugin("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
  out.push_back(resources_plugin());
  // image, menu and tray are granted by the permission set but offer nothing here: their commands
  // answer "… is not available in this shell".
  out.push_back(Plugin{"image", {}});
  out.push_back(Plugin{"menu", {}});
  out.push_back(Plugin{"tray", {}});
  return out;
}

}  // namespace morva::shell
