// Start-up: assembles the desktop application on the shell framework and runs its event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "morva/shell/app.h"

namespace morva {

// Builds the context, the application and runs it; returns the process's exit status (101 when
// start-up fails before the event loop runs).
int run();

// The set-up hook: runs once on the main thread when the event loop is ready. It never fails.
shell::Result<void> setup_hook(shell::App& app);

// The builder with everything `run` registers (plugins, managed states, hook, dispatcher).
shell::Builder make_builder();

// Runs `work` on a thread with a stack of `stack_bytes` and waits for it. Fails with
// "unable to create thread with 8MiB stack: …" when the thread cannot start, and with the
// abnormal end's description when `work` throws.
struct ContextThreadError {
  bool spawn_failed;
  std::string message;
};
std::variant<shell::AppContext, ContextThreadError> build_context_on_thread(std::function<shell::AppContext()> work,
                                                                            std::size_t stack_bytes);

}  // namespace morva
