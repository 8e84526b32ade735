// The permission set of the page: which plugin commands it may call, from which windows, and the
// path scopes of the file-access commands. Paths are checked on their canonical form.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/shell/result.h"

namespace morva::shell {

struct PathScope {
  std::vector<std::string> allow;  // glob patterns: "**" any depth, "*" and "?" inside a name
  std::vector<std::string> deny;
};

struct Permission {
  std::string command;           // "plugin:fs|read_file"
  std::optional<int> scope;      // index into `AppCapability::scopes`
};

struct AppCapability {
  std::string identifier;
  std::vector<std::string> windows;  // label patterns
  bool local_only = true;
  std::vector<Permission> permissions;
  std::map<int, PathScope> scopes;
  // Wildcards match names that begin with a dot unless this is set.
  bool require_literal_leading_dot = false;
};

// Glob match of a whole path against one pattern ("/" separates names).
bool glob_match(std::string_view pattern, std::string_view path, bool literal_leading_dot);

// The canonical form of an absolute path: symlinks of its existing part resolved, no "." or "..".
// Refuses relative paths and any ".." component.
Result<std::filesystem::path> canonical_for_scope(std::string_view path);

class PermissionChecker {
 public:
  explicit PermissionChecker(AppCapability capability) : cap_(std::move(capability)) {}

  // May this window call the plugin command at all?
  Result<void> check_command(std::string_view command, std::string_view window_label, bool local) const;
  // Canonical path when it lies in the command's scope; "forbidden path: …" otherwise.
  Result<std::filesystem::path> check_path(std::string_view command, std::string_view path) const;

  const AppCapability& capability() const { return cap_; }

 private:
  const Permission* find(std::string_view command) const;
  AppCapability cap_;
};

}  // namespace morva::shell
