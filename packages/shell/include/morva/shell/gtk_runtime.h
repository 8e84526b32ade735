// The real runtime: GTK 3 windows with WebKitGTK 4.1 webviews.
#pragma once

#include <memory>
#include <string>

#include "morva/shell/runtime.h"

namespace morva::shell {

struct GtkRuntimeOptions {
  // Website data (local storage, IndexedDB) and cache folders; empty means the user's data and
  // cache folders joined with the application's identifier. Tests give throw-away folders.
  std::string data_dir;
  std::string cache_dir;
};

// SIGTERM, SIGINT and SIGHUP quit the runtime's loop the way closing the window does, so the
// website data is written out and the exit status is 0; one that arrives before the loop runs
// quits it as soon as it starts. `run` installs them; call this first thing in the program, so
// a signal during start-up is no longer fatal. Main thread only.
void install_quit_signal_handlers();

// Calls gtk_init; fails when there is no display.
Result<std::unique_ptr<Runtime>> make_gtk_runtime(GtkRuntimeOptions options = {});

}  // namespace morva::shell
