/*
 * Checks two steps of start-up: building the application context on a thread with a stack of a
 * chosen size, and assembling the application from such a context on the mock runtime. The first
 * yields a variant that holds either the context or an error. The second hands the runtime over to
 * the application but keeps a raw pointer to it, through which the commands are pumped and the
 * main loop is ended.
 */
#include <gtest/gtest.h>

#include "audio/host/host_state.h"
#include "lib.h"
#include "morva/config/app_context.h"
#include "shell_fixture.h"

using namespace morva;

namespace {

TEST(Startup, TheContextThreadHasItsStackAndAFailureIsReported) {
  std::size_t stack = 0;
  auto ok = build_context_on_thread(
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return config::build_app_context(shell::AssetTable());
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(std::holds_alternative<shell::AppContext>(ok));
  EXPECT_GE(stack, 8u * 1024 * 1024);
  auto failed = build_context_on_thread([]() -> shell::AppContext { throw std::runtime_error("bad table"); }, 8 << 20);
  ASSERT_TRUE(std::holds_alternative<ContextThreadError>(failed));
  EXPECT_FALSE(std::get<ContextThreadError>(failed).spawn_failed);
  // A stack of 2^62 bytes cannot be reserved, so the thread never starts and the callable never
  // runs.
  auto unspawnable = build_context_on_thread([] { return shell::AppContext{}; }, std::size_t(1) << 62);
  ASSERT_TRUE(std::holds_alternative<ContextThreadError>(unspawnable));
  EXPECT_TRUE(std::get<ContextThreadError>(unspawnable).message.starts_with("unable to create thread with 8MiB stack: "));
}

TEST(Startup, RegistersTheAudioStateTheHookAndTheDispatcher) {
  auto b = make_builder();
  auto runtime = std::make_unique<shell::MockRuntime>();
  auto* rt = runtime.get();
  auto app = std::move(*b.build(config::build_app_context(shell::AssetTable()), std::move(runtime)));
  auto audio = app->state<AudioHostState>();
  ASSERT_NE(audio, nullptr);
  EXPECT_FALSE(audio->worker.has_value());
  EXPECT_TRUE(audio->mutex.try_lock());
  audio->mutex.unlock();
  // The program's commands reach the dispatcher; the plugins are the framework's.
  rt->pump();
  EXPECT_EQ(shell::invoke_and_wait(*app, *rt, "audio_mic_permission_status", "{}").json_text,
            R"({"supported":false,"granted":null})");
  EXPECT_EQ(shell::invoke_and_wait(*app, *rt, "plugin:app|version", "{}").json_text, "\"0.5.0\"");
  EXPECT_EQ(shell::invoke_and_wait(*app, *rt, "audio_start ", "{}").json_text, "Command audio_start  not found");
  // The set-up hook never fails: the loop runs until quit.
  std::thread([rt] {
    // run() below blocks the test's own thread, so the quit comes from this one, after a pause for
    // the loop to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt->quit(false);
  }).detach();
  EXPECT_EQ(app->run(), 0);
}

}  // namespace
