// The conventions every command body follows, and the dispatcher over a table of them:
// arguments read by key before the body runs, one JSON reply or one error string, and jobs on
// the blocking pool whose abnormal end gives the command's prefixed error. The program's own
// table is in command_table.h (the application defines it).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "morva/shell/app.h"
#include "morva/shell/args.h"

namespace morva {

using shell::App;
using shell::Invocation;
using shell::Json;

enum class Runs {
  Sync,  // inside the dispatcher, replied before it returns
  Task,  // on the task runtime; the dispatcher returns at once
};

struct CommandEntry {
  std::string_view name;
  Runs runs;
  void (*body)(Invocation& inv, App& app);
};

// Finds the exact name (byte for byte) in `table` and starts the command; false when the name
// is unknown.
bool dispatch(Invocation& inv, App& app, std::span<const CommandEntry> table);

// Sends a body's outcome: the value as JSON, or the error text as the one error string.
void reply(Invocation& inv, const shell::Result<Json>& outcome);

// Runs `work` as a job on the blocking pool and replies with its outcome; an abnormal end
// (it threw, or the pool cancelled it at shutdown) replies `prefix` + the pool's description.
void run_job(App& app, std::shared_ptr<Invocation> inv, std::string prefix, std::function<shell::Result<Json>()> work);

}  // namespace morva
