/*
 * Starts the application: run installs the quit signal handlers, prepares the builder, creates the
 * application context on a helper thread, then makes the GTK runtime and enters the event loop.
 * The helper thread exists for its stack size, and the caller waits for it, so start-up stays
 * sequential. A failure before the loop is printed to stderr and ends with status 101.
 */
#include "lib.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "audio/host/host_state.h"
#include "command_table.h"
#include "midi/host/host.h"
#include "morva/config/app_context.h"
#include "morva/shell/gtk_runtime.h"

namespace morva {

// The message for a failed thread start names 8 MiB as fixed text, so a change here needs one
// there.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Creates the MIDI host; a MIDI failure is only logged, so start-up goes on without MIDI.
shell::Result<void> setup_hook(shell::App& app) {
  midi::MidiHost::create(app);
  return {};
}

shell::Builder make_builder() {
  shell::Builder builder;
  builder.plugin(shell::fs_plugin())
      .plugin(shell::dialog_plugin())
      .plugin(shell::updater_plugin())
      .plugin(shell::process_plugin());
  builder.manage_new<AudioHostState>();
  builder.setup(setup_hook);
  builder.invoke_handler(invoke_handler);
  return builder;
}

namespace {
// Lives on the waiting caller's stack. An empty `result` after the join means that `work` threw
// and `failure` says why.
struct ContextJob {
  std::function<shell::AppContext()> work;
  std::optional<shell::AppContext> result;
  std::string failure;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // Linux allows 15 characters in a thread name; this one has 13.
  pthread_setname_np(pthread_self(), "morva-context");
  // An exception that left the thread function would end the process, so it is carried back as
  // text.
  try {
    job->result.emplace(job->work());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}
}  // namespace

std::variant<shell::AppContext, ContextThreadError> build_context_on_thread(std::function<shell::AppContext()> work,
                                                                            std::size_t stack_bytes) {
  ContextJob job{std::move(work), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // `rc` carries the first failure on, so a refused stack size is reported like a failed thread
  // start and no thread runs.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return ContextThreadError{true, std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc)};
  // The thread writes into `job` on this stack, so the join has to come before the read and before
  // the return.
  pthread_join(thread, nullptr);
  if (!job.result) return ContextThreadError{false, job.failure};
  return std::move(*job.result);
}

int run() {
  // Before anything slow: a quit signal during start-up ends the program like a quit later.
  shell::install_quit_signal_handlers();
  shell::Builder builder = make_builder();

  auto context = build_context_on_thread([] { return config::build_app_context(); }, kContextStackBytes);
  if (auto* e = std::get_if<ContextThreadError>(&context)) {
    if (e->spawn_failed) std::fprintf(stderr, "%s\n", e->message.c_str());
    else std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e->message.c_str());
    return 101;
  }

  // Made only after the context succeeded, so a failed context ends the program without starting
  // GTK.
  auto runtime = shell::make_gtk_runtime();
  if (!runtime) {
    std::fprintf(stderr, "error while running application: %s\n", runtime.error().c_str());
    return 101;
  }
  auto app = builder.build(std::move(std::get<shell::AppContext>(context)), std::move(*runtime));
  if (!app) {
    std::fprintf(stderr, "error while running application: %s\n", app.error().c_str());
    return 101;
  }
  return (*app)->run();
}

}  // namespace morva
