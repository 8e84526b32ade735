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

// Calls gtk_init; fails when there is no display.
Result<std::unique_ptr<Runtime>> make_gtk_runtime(GtkRuntimeOptions options = {});

}  // namespace morva::shell
