/*
 * Assembles the constant description the shell starts from: configuration, package facts, a drawn
 * icon, the page's permissions and the interface's assets. build_app_context() calls the builders
 * here one after another and gathers their results in one AppContext. The builders share no state
 * and can run in any order; what varies per build comes from the `build` constants. The permission
 * set has two halves that must agree: file commands carry a scope number, and the path patterns
 * for that number are stored separately.
 */
#include "morva/config/app_context.h"

#include <algorithm>
#include <cmath>

#include "morva/config/assets.h"
#include "build_values.h"

namespace morva::config {

using shell::AppCapability;
using shell::Permission;


// The page loads only its own assets and talks only to itself and the usage-ping server: an
// injected tag can neither run a remote script nor send what the granted reads can reach
// elsewhere. Inline styles stay (the views set style attributes); inline scripts do not.
std::string content_security_policy() {
  // `default-src 'none'` blocks every kind of load without a directive of its own, so a new kind
  // of resource needs one here. The ping origin is joined straight onto the text: the space after
  // `connect-src 'self'` and the semicolon after the origin keep it a separate source in that
  // directive.
  return std::string(
             "default-src 'none'; script-src 'self' 'wasm-unsafe-eval' blob:; style-src 'self' 'unsafe-inline'; "
             "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' blob:; worker-src 'self' blob:; "
             "manifest-src 'self'; connect-src 'self' ") +
         build::kPingOrigin + "; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";
}

shell::AppConfig app_config() {
  shell::AppConfig c;
  c.product_name = "Morva";
  c.version = build::kVersion;
  c.identifier = "net.morva.app";
  c.windows.push_back(shell::WindowConfig{"main", "index.html", "Morva", 1440, 900});
  c.require_literal_leading_dot = false;
  c.updater.endpoints.push_back(build::kUpdateEndpoint);
  c.updater.pubkey = build::kUpdatePublicKey;
  c.updater.extra_ca_file = build::kUpdateCaFile;
  c.content_security_policy = content_security_policy();
  // These names are filled in by position and are all plain strings, so two swapped entries would
  // still compile.
  c.bridge = shell::BridgeNames{"morva",          "/__morva/ipc/",     "__MORVA_SHELL__", "x-morva-",
                                "__morvaChannel", "morva://drag-drop", "morva-",          "morvaOneWay",
                                "morva://one-way-error", "morvaReply"};
  return c;
}

shell::PackageInfo package_info() {
  return shell::PackageInfo{"Morva", build::kVersion, "morva-desktop", "",
                            "A DJ application with a native low-latency audio engine"};
}

// A 32 × 32 disc in the interface's accent colour on transparency, with a soft edge.
shell::Icon default_window_icon() {
  shell::Icon icon;
  icon.width = icon.height = 32;
  // Four bytes a pixel in the order red, green, blue, alpha, row by row: 4096 bytes.
  icon.rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Measures from the pixel's centre, so the offsets run from -15.5 to 15.5 and the disc is
      // symmetrical.
      double dx = x + 0.5 - 16.0, dy = y + 0.5 - 16.0;
      double r = std::sqrt(dx * dx + dy * dy);
      // Full opacity up to radius 14, fading to nothing at 15. For x = 30, y = 16 the radius is
      // about 14.51 and the edge 0.49, which gives alpha 125.
      double edge = std::clamp(15.0 - r, 0.0, 1.0);
      bool hole = r < 4.0;
      std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      // The colour is the same at every opacity; only the fourth byte carries transparency, so the
      // pixels are not premultiplied.
      p[0] = 0xff;
      p[1] = 0x6a;
      p[2] = 0x3d;
      p[3] = hole ? 0 : static_cast<std::uint8_t>(std::lround(edge * 255.0));
    }
  }
  return icon;
}

AppCapability app_capability() {
  AppCapability cap;
  cap.identifier = "default";
  cap.windows = {"main"};
  cap.local_only = true;
  cap.require_literal_leading_dot = false;
  // Adds commands that carry no scope number: "app" with "version" becomes "plugin:app|version".
  auto grant = [&](const char* plugin, std::initializer_list<const char*> commands) {
    for (const char* c : commands) cap.permissions.push_back(Permission{std::string("plugin:") + plugin + "|" + c, {}});
  };
  grant("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "version", "shell_version"});
  grant("dialog", {"message", "open", "save"});
  grant("event", {"emit", "emit_to", "listen", "unlisten"});
  grant("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  grant("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                 "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                 "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                 "set_text", "text"});
  grant("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  grant("process", {"restart"});
  grant("resources", {"close"});
  grant("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                 "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                 "set_visible"});
  grant("updater", {"check", "download", "download_and_install", "install"});
  grant("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  grant("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                   "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                   "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                   "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                   "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                   "title"});
  // File access: reading anywhere; creating only folders named .morv; writing, renaming and
  // removing only inside them.
  const std::pair<const char*, int> fs_scoped[] = {
      {"read_file", 1}, {"read_dir", 2}, {"stat", 3},   {"exists", 4}, {"mkdir", 5},
      {"write_file", 6}, {"open", 6},    {"write", 6},  {"rename", 7}, {"remove", 8},
  };
  // The number is the key into `cap.scopes` below. `write_file`, `open` and `write` share 6, so
  // changing that entry changes all three.
  for (const auto& [command, scope] : fs_scoped)
    cap.permissions.push_back(Permission{std::string("plugin:fs|") + command, scope});
  cap.scopes[1] = {{"**"}, {}};
  cap.scopes[2] = {{"**"}, {}};
  cap.scopes[3] = {{"**"}, {}};
  cap.scopes[4] = {{"**"}, {}};
  // This pattern ends at the folder's own name, while those for writing, renaming and removing
  // continue below it.
  cap.scopes[5] = {{"**/.morv"}, {}};
  cap.scopes[6] = {{"**/.morv/**"}, {}};
  cap.scopes[7] = {{"**/.morv/**"}, {}};
  cap.scopes[8] = {{"**/.morv/**"}, {}};
  return cap;
}

shell::AppContext build_app_context(shell::AssetTable assets) {
  shell::AppContext ctx;
  ctx.config = app_config();
  ctx.package = package_info();
  ctx.default_window_icon = default_window_icon();
  // The table is taken by value and moved on, so a caller's temporary is not copied here.
  ctx.assets = std::move(assets);
  ctx.capability = app_capability();
  return ctx;
}

shell::AppContext build_app_context() { return build_app_context(embedded_assets()); }

}  // namespace morva::config
