/*
 * Runs a shell App on a mock runtime and checks what it answers, in which order its events arrive
 * and on which thread its callbacks run; the TaskRuntime tests use real threads instead. A command
 * goes in through the fixture's call and comes back as a Response whose json_text holds JSON or
 * the bare error text. Callbacks write to locals captured by reference, so those locals must
 * outlive them, and results from another thread are read only after a join, a future or a counter
 * says they are there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell_fixture.h"

using namespace morva;
using shell::Json;

namespace {

// Used by one test alone, so a Counter found in the managed state can only come from the manage
// calls made there.
struct Counter {
  int value = 0;
};

// Three refusals with three texts: a plain name, a plugin nobody knows, and a known plugin whose
// command this shell lacks. The last two answers drop the `plugin:` prefix.
TEST(App, UnknownCommandsAnswerTheFrameworkError) {
  test::MockApp m;
  auto r = m.call("audio_start", Json::object());
  EXPECT_EQ(r.kind, shell::Response::Kind::Error);
  EXPECT_EQ(r.json_text, "Command audio_start not found");
  auto p = m.call("plugin:nothing|x", Json::object());
  EXPECT_EQ(p.json_text, "plugin nothing not found");
  // Granted but not offered here.
  auto n = m.call("plugin:menu|new", Json::object());
  EXPECT_EQ(n.json_text, "menu|new is not available in this shell");
}

TEST(App, TheProgramsHandlerSeesEveryNonPluginCommand) {
  shell::Builder b;
  std::vector<std::string> seen;
  b.invoke_handler([&](shell::Invocation& inv, shell::App&) {
    seen.push_back(inv.command);
    // False hands the command back unanswered, and the framework then replies with its own
    // not-found error, as "other" shows.
    if (inv.command != "mine") return false;
    inv.reply->ok(Json("yes"));
    return true;
  });
  test::MockApp m(std::move(b));
  EXPECT_EQ(m.call("mine", Json::object()).json_text, "\"yes\"");
  EXPECT_EQ(m.call("other", Json::object()).json_text, "Command other not found");
  // Only its absence from `seen` matters here, so the reply is ignored: three calls, two entries.
  m.call("plugin:app|version", Json::object());
  EXPECT_EQ(seen, (std::vector<std::string>{"mine", "other"}));
}

TEST(App, ManagedStateKeepsTheFirstValuePerType) {
  shell::Builder b;
  b.manage(Counter{1});
  test::MockApp m(std::move(b));
  // The refused value is dropped, and the 1 given to the builder stays in place. A type that was
  // never managed yields a null pointer.
  EXPECT_FALSE(m.app->manage(Counter{2}));
  EXPECT_EQ(m.app->state<Counter>()->value, 1);
  EXPECT_EQ(m.app->state<std::string>(), nullptr);
}

TEST(App, EventsFromManyThreadsKeepEachEmittersOrder) {
  test::MockApp m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread has a name of its own, e0 to e3, with payloads counting up from 0. Events of
      // different names may interleave freely.
      for (int i = 0; i < 200; ++i) m.app->emit("e" + std::to_string(t), Json(i));
    });
  for (auto& t : threads) t.join();
  std::map<std::string, int> next;
  std::uint64_t last_id = 0;
  for (const auto& e : m.rt->events()) {
    // A name not seen before starts at 0 in the map, so the payloads of e2 must read 0, 1, 2 and
    // so on, whatever lies between them.
    EXPECT_EQ(e.payload_json, std::to_string(next[e.name]++));
    // Compares neighbours only; the first event is held against 0, so its id must not be 0.
    EXPECT_NE(e.id, last_id);
    last_id = e.id;
  }
  EXPECT_EQ(m.rt->events().size(), 800u);
}

TEST(App, RunOnMainThreadRunsAtOnceThereAndQueuesElsewhere) {
  test::MockApp m;
  m.rt->pump();  // this thread is the main thread now
  bool ran = false;
  ASSERT_TRUE(m.app->run_on_main_thread([&] { ran = true; }));
  EXPECT_TRUE(ran);
  std::atomic<bool> ran_posted{false};
  // True means the closure was accepted, not that it ran. After the join it is surely queued, and
  // it still waits for the next pump.
  std::thread([&] { ASSERT_TRUE(m.app->run_on_main_thread([&] { ran_posted = true; })); }).join();
  EXPECT_FALSE(ran_posted);
  m.rt->pump();
  EXPECT_TRUE(ran_posted);
  // From here on a post from another thread is refused with false.
  m.rt->close_loop();
  std::thread([&] { EXPECT_FALSE(m.app->run_on_main_thread([] {})); }).join();
}

TEST(App, TheSetupHookRunsOnceOnTheMainThreadWhenTheLoopRuns) {
  shell::Builder b;
  int calls = 0;
  std::thread::id on;
  b.setup([&](shell::App& app) -> shell::Result<void> {
    ++calls;
    on = std::this_thread::get_id();
    // The hook itself asks the loop to end, which lets run() return to the test.
    app.quit();
    return {};
  });
  test::MockApp m(std::move(b));
  EXPECT_EQ(m.app->run(), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(on, std::this_thread::get_id());
}

TEST(TaskRuntime, JobsThatThrowOrAreCancelledReportAnAbort) {
  shell::TaskRuntime rt(1, 2, "test-");
  std::promise<std::string> thrown;
  rt.spawn_job<int>([]() -> int { throw std::runtime_error("boom"); },
                    [&](std::optional<int> v, std::optional<shell::JobAbort> a) {
                      // The callback gets either a value or an abort, so `v` may be read only when
                      // `a` is empty.
                      thrown.set_value(a ? a->description : std::to_string(*v));
                    });
  EXPECT_EQ(thrown.get_future().get(), "task panicked: boom");
  std::promise<int> fine;
  rt.spawn_job<int>([] { return 7; }, [&](std::optional<int> v, std::optional<shell::JobAbort>) { fine.set_value(*v); });
  EXPECT_EQ(fine.get_future().get(), 7);
  rt.shutdown();
  std::string late;
  // `late` is read right after this call with no wait, so the runtime must have called back before
  // spawn_job returned.
  rt.spawn_job<int>([] { return 1; }, [&](std::optional<int>, std::optional<shell::JobAbort> a) { late = a->description; });
  EXPECT_EQ(late, "task was cancelled");
  EXPECT_FALSE(rt.spawn([] {}));
}

// Jobs that only finish together need a thread each: the pool grows to its size, and threads
// that went idle are each handed one job again, not two while another idle thread sleeps.
TEST(TaskRuntime, BlockingJobsRunSideBySideUpToThePoolSize) {
  constexpr int kPool = 4;
  shell::TaskRuntime rt(1, kPool, "test-");
  // The first round makes the pool grow; the later two find its threads idle and must wake all
  // four.
  for (int round = 0; round < 3; ++round) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0, done = 0;
    for (int i = 0; i < kPool; ++i)
      rt.spawn_job<bool>(
          [&] {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            // Holds the thread until all four jobs have started. With three threads the fourth job
            // could not start, and the wait would end in false after 20 seconds.
            return cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kPool; });
          },
          [&](std::optional<bool> together, std::optional<shell::JobAbort>) {
            std::lock_guard lock(m);
            // A job that timed out or was aborted adds 100, so four good jobs give exactly 4,
            // while one failure still ends the wait below and shows in the sum.
            done += together.value_or(false) ? 1 : 100;
            cv.notify_all();
          });
    std::unique_lock lock(m);
    // Longer than the 20 seconds of the jobs, so that their own timeout can be counted first.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done >= kPool; })) << "round " << round;
    EXPECT_EQ(done, kPool) << "round " << round;
  }
}

// Tasks and jobs submitted from several threads at once each run exactly once, and the tasks
// still queued when the runtime shuts down run before it returns.
TEST(TaskRuntime, EveryTaskAndJobRunsOnceAndQueuedTasksRunBeforeShutdownEnds) {
  constexpr int kThreads = 4, kEach = 500;
  shell::TaskRuntime rt(3, 6, "test-");
  std::vector<std::atomic<int>> runs(kThreads * kEach);
  std::atomic<int> finished{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each submission a slot of its own: thread 2 with i = 3 writes slot 1003 of 2000.
        const int n = t * kEach + i;
        rt.spawn([&, n] {
          rt.spawn_job<int>([n] { return n; }, [&](std::optional<int> v, std::optional<shell::JobAbort>) {
            // An aborted job leaves its slot at 0 but is still counted as finished, so the loop
            // below ends and the slot check names the number.
            if (v) runs[*v].fetch_add(1);
            finished.fetch_add(1);
          });
        });
      }
    });
  for (auto& s : submitters) s.join();
  while (finished.load() < kThreads * kEach) std::this_thread::yield();
  for (int n = 0; n < kThreads * kEach; ++n) ASSERT_EQ(runs[n].load(), 1) << n;

  shell::TaskRuntime one(1, 1, "test-");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  // Occupies the only worker until the release, so that the next 100 tasks pile up behind it.
  one.spawn([released, &ran] {
    released.wait();
    ran.fetch_add(1);
  });
  for (int i = 0; i < 100; ++i) one.spawn([&ran] { ran.fetch_add(1); });
  // Needs its own thread: shutdown waits for the queued tasks, and these wait for the release that
  // this thread gives next.
  std::thread stopper([&] { one.shutdown(); });
  release.set_value();
  stopper.join();
  // The held task plus the 100 queued ones, whether shutdown began before or after the release.
  EXPECT_EQ(ran.load(), 101);
  EXPECT_FALSE(one.spawn([] {}));
}

// Replies are JSON text, so strings carry quotes. "/a/b", "c" and "../d" join to /a/b/c/../d,
// which reduces to /a/b/d; a trailing slash does not count as a part, and an extension comes
// without its dot.
TEST(PathPlugin, JoinsAndSplitsPaths) {
  test::MockApp m;
  EXPECT_EQ(m.call("plugin:path|join", {{"paths", {"/a/b", "c", "../d"}}}).json_text, "\"/a/b/d\"");
  EXPECT_EQ(m.call("plugin:path|basename", {{"path", "/x/Set.MP3"}}).json_text, "\"Set.MP3\"");
  EXPECT_EQ(m.call("plugin:path|dirname", {{"path", "/x/y/"}}).json_text, "\"/x\"");
  EXPECT_EQ(m.call("plugin:path|extname", {{"path", "/x/a.flac"}}).json_text, "\"flac\"");
  EXPECT_EQ(m.call("plugin:path|is_absolute", {{"path", "x"}}).json_text, "false");
  EXPECT_EQ(m.call("plugin:app|version", Json::object()).json_text, "\"0.5.0\"");
  EXPECT_EQ(m.call("plugin:app|name", Json::object()).json_text, "\"Morva\"");
}

TEST(DialogPlugin, AsksTheRuntimeOnTheMainThread) {
  test::MockApp m;
  // The mock hands this out as the user's choice, so no real dialog is needed.
  m.rt->next_file_dialog_answer = "/music";
  auto r = m.call("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}}}});
  EXPECT_EQ(r.json_text, "\"/music\"");
  ASSERT_EQ(m.rt->file_dialogs.size(), 1u);
  EXPECT_TRUE(m.rt->file_dialogs[0].directory);
}

}  // namespace

namespace {

TEST(AppPlugin, AnswersTheGrantedQueries) {
  test::MockApp m;
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"plugin:app|version", "\"0.5.0\""},
      {"plugin:app|name", "\"Morva\""},
      {"plugin:app|identifier", "\"net.morva.app\""},
      {"plugin:app|shell_version", "\"2.0.0\""},
      {"plugin:app|bundle_type", "null"},
      {"plugin:app|supports_multiple_windows", "false"},
      {"plugin:app|register_listener", "null"},
  };
  // Strings are expected with their quotes, null and false without.
  for (const auto& c : cases) EXPECT_EQ(m.call(c.command, Json::object()).json_text, c.reply) << c.command;
}

}  // namespace
