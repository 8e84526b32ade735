// A built-in plugin: a name and its commands, reached by the page as "plugin:<name>|<command>".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "morva/shell/invocation.h"
#include "morva/shell/result.h"

namespace morva::shell {

class App;

struct PluginCommand {
  enum class Runs { Main, Task, Blocking };
  std::string name;
  Runs runs = Runs::Task;
  // The paths a file-access command touches (read from its arguments); each must lie in the
  // command's scope. Empty function: the command has no path scope.
  std::function<Result<std::vector<std::string>>(const Invocation&)> paths;
  // Runs the command; `checked` holds the canonical form of each path, in order. Replies once.
  std::function<void(Invocation& inv, App& app, const std::vector<std::filesystem::path>& checked)> run;
};

struct Plugin {
  std::string name;
  std::vector<PluginCommand> commands;
};

}  // namespace morva::shell
