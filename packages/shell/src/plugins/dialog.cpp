// Native dialogs, shown by the runtime on the main thread.
#include "morva/shell/app.h"
#include "morva/shell/args.h"

namespace morva::shell {
namespace {

// Reads the page's options leniently: a field that is missing or of the wrong type counts as empty
// or false and is no error. Options that are not an object give a request with just the kind set.
FileDialogRequest read_file_request(const Json& o, FileDialogRequest::Kind kind) {
  FileDialogRequest r;
  r.kind = kind;
  if (!o.is_object()) return r;
  // contains is asked first, so that o[k] is read only for a key that exists.
  auto text = [&](const char* k) { return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string(); };
  auto flag = [&](const char* k) { return o.contains(k) && o[k].is_boolean() && o[k].get<bool>(); };
  r.title = text("title");
  r.default_path = text("defaultPath");
  r.directory = flag("directory");
  r.multiple = flag("multiple");
  if (o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      // An entry that is not an object is skipped, but an object is kept with whatever is usable:
      // the name "Images" with extensions ["png", 5] becomes a filter for "png" alone.
      if (!f.is_object()) continue;
      FileFilter filter;
      if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

PluginCommand file_dialog(std::string name, FileDialogRequest::Kind kind) {
  PluginCommand c;
  c.name = std::move(name);
  c.runs = PluginCommand::Runs::Main;
  c.run = [kind](Invocation& inv, App& app, const auto&) {
    auto options = optional_arg<Json>(inv, "options");
    if (!options) return inv.reply->error(options.error());
    // The reply is sent when the runtime returns its answer; missing options count as an empty
    // object.
    inv.reply->ok(app.runtime().file_dialog(read_file_request(options->value_or(Json::object()), kind)));
  };
  return c;
}

}  // namespace

Plugin dialog_plugin() {
  Plugin p{"dialog", {}};
  p.commands.push_back(file_dialog("open", FileDialogRequest::Kind::Open));
  p.commands.push_back(file_dialog("save", FileDialogRequest::Kind::Save));
  PluginCommand message;
  message.name = "message";
  message.runs = PluginCommand::Runs::Main;
  message.run = [](Invocation& inv, App& app, const auto&) {
    // The text is the one required argument.
    auto text = arg<std::string>(inv, "message");
    if (!text) return inv.reply->error(text.error());
    MessageDialogRequest r;
    r.message = *text;
    // A title, kind or button label that is missing or malformed leaves the request's default in
    // place instead of failing the call.
    if (auto t = optional_arg<std::string>(inv, "title"); t && *t) r.title = **t;
    if (auto k = optional_arg<std::string>(inv, "kind"); k && *k) r.kind = **k;
    if (auto l = optional_arg<std::string>(inv, "okButtonLabel"); l && *l) r.ok_label = **l;
    app.runtime().message_dialog(r);
    inv.reply->ok(Json(nullptr));
  };
  p.commands.push_back(std::move(message));
  return p;
}

}  // namespace morva::shell
