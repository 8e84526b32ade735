// Process control. Relaunch ends the event loop (so website data is flushed) and starts the
// executable anew; exit exists for completeness but the permission set does not grant it.
#include "morva/shell/app.h"
#include "morva/shell/args.h"

namespace morva::shell {

Plugin process_plugin() {
  Plugin p{"process", {}};
  PluginCommand restart;
  restart.name = "restart";
  restart.runs = PluginCommand::Runs::Main;
  restart.run = [](Invocation& inv, App& app, const auto&) {
    inv.reply->ok(Json(nullptr));
    app.quit(true);
  };
  p.commands.push_back(std::move(restart));
  PluginCommand exit;
  exit.name = "exit";
  exit.runs = PluginCommand::Runs::Main;
  exit.run = [](Invocation& inv, App& app, const auto&) {
    inv.reply->ok(Json(nullptr));
    app.quit(false);
  };
  p.commands.push_back(std::move(exit));
  return p;
}

}  // namespace morva::shell
