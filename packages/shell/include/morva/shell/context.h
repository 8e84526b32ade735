// What an application is built from: configuration, package information, icon, assets and
// the permission set of its page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morva/shell/assets.h"
#include "morva/shell/permissions.h"

namespace morva::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // an asset path such as "index.html"
  std::string title;
  int width = 800;
  int height = 600;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  // Where an installed package goes; empty means the running executable. Set by tests.
  std::string install_path;
  // Extra CA bundle to trust besides the system store; empty in the product. Set by tests.
  std::string extra_ca_file;
  // The largest package a download keeps (it streams to a temporary file); larger ones fail.
  std::uint64_t max_package_bytes = std::uint64_t(512) << 20;
  // A manifest or package download fails after this long without a byte.
  long stall_ms = 30000;
};

// The names through which the page and the shell reach each other. The application chooses them,
// so the shell holds none of its own.
struct BridgeNames {
  std::string scheme;           // the interface's URI scheme; its origin is "<scheme>://localhost"
  std::string ipc_path;         // commands are POST requests under this path, e.g. "/__app/ipc/"
  std::string page_global;      // the page's global object that the bridge script defines
  std::string header_prefix;    // the bridge's own request headers: "<prefix>body-part(s)"
  std::string channel_key;      // the member that marks a value of the page as a channel
  std::string drag_drop_event;  // the event that carries files dragged onto a window
  std::string thread_prefix;    // the runtime's threads: "<prefix>task", "<prefix>blocking"
  // One-way commands: the page posts them to window.webkit.messageHandlers[<message_handler>];
  // their failures arrive as the event <one_way_error_event>. Empty: the page sends them as
  // ordinary commands.
  std::string message_handler;
  std::string one_way_error_event;
  // Commands whose answer is bytes: the page may post them to
  // window.webkit.messageHandlers[<reply_handler>] and get the answer as the message's reply.
  // Empty: they go as ordinary commands.
  std::string reply_handler;

  std::string origin() const { return scheme + "://localhost"; }
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool require_literal_leading_dot = false;  // fs plugin
  UpdaterConfig updater;
  // Sent as the Content-Security-Policy of every asset the page loads; empty: none.
  std::string content_security_policy;
  BridgeNames bridge;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string crate_name;
  std::string authors;
  std::string description;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Icon default_window_icon;
  AssetTable assets;
  AppCapability capability;
};

}  // namespace morva::shell
