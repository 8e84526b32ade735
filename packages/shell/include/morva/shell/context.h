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

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool require_literal_leading_dot = false;  // fs plugin
  UpdaterConfig updater;
  // Sent as the Content-Security-Policy of every asset the page loads; empty: none.
  std::string content_security_policy;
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
