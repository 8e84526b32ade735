// An application on the mock runtime with the real permission set and built-in plugins.
#pragma once

#include <filesystem>
#include <memory>

#include "morva/config/app_context.h"
#include "morva/shell/mock_runtime.h"
#include "temp_dir.h"

namespace morva::test {

// `rt` points into the runtime that `app` owns after the build, so it is valid only as long as
// `app` lives.
struct MockApp {
  shell::MockRuntime* rt = nullptr;
  std::unique_ptr<shell::App> app;

  // The builder comes by value, so a test can add its own handlers before the plugins are added
  // here.
  explicit MockApp(shell::Builder builder = shell::Builder(), shell::AppContext ctx = config::build_app_context(shell::AssetTable())) {
    builder.plugin(shell::fs_plugin()).plugin(shell::dialog_plugin()).plugin(shell::updater_plugin()).plugin(shell::process_plugin());
    auto runtime = std::make_unique<shell::MockRuntime>();
    // Taken before the move below, which leaves `runtime` empty.
    rt = runtime.get();
    auto built = builder.build(std::move(ctx), std::move(runtime));
    app = std::move(*built);
  }

  shell::Response call(const std::string& command, const shell::Json& args, const std::string& label = "main",
                       bool local = true) {
    return shell::invoke_and_wait(*app, *rt, command, args.dump(), label, local);
  }
};

// Anything but an error counts as success, so both JSON and byte replies pass.
inline bool ok(const shell::Response& r) { return r.kind != shell::Response::Kind::Error; }

}  // namespace morva::test
