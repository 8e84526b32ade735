/*
 * Checks the microphone permission query and request against a scripted privacy service, then
 * against the system's own. A `FakeTcc` hands out a `TccApi` whose calls read its fields, so each
 * test sets the fields and compares the resulting JSON, error text or log line. A request puts its
 * question on the main thread and waits, with a limit, for an answer that may come from another
 * thread, late or not at all. The last tests cover the real commands and the opener for the system
 * settings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "command_table.h"
#include "mic.h"
#include "shell_fixture.h"

using namespace morva;
using shell::Json;

namespace {

// A privacy service scripted by the test.
struct FakeTcc {
  // False makes the permission unsupported altogether. With `name` false the status query still
  // reports supported, but `granted` is null; a request fails with the same text in both cases.
  bool present = true;
  bool name = true;
  // 0 reads as granted and 1 as denied; other values, such as 2 or 7, give a null `granted`.
  std::int32_t status = 2;
  int requests = 0;
  // By default the answer is yes, given at once on the asking thread, before the request call
  // returns.
  std::function<void(std::function<void(bool)>)> on_request = [](std::function<void(bool)> done) { done(true); };

  // The closures hold `this`, so the fake must outlive the api made from it. Fields are read at
  // each call, which lets a test change them after taking the api.
  tcc::TccApi api() {
    return tcc::TccApi{[this] { return present; }, [this] { return name; }, [this] { return status; },
                       [this](std::function<void(bool)> done) {
                         ++requests;
                         on_request(std::move(done));
                       }};
  }
};

// The last two cases keep status 0, which alone would mean granted, to show that a missing name or
// service overrides it.
TEST(MicStatus, MapsThePreflightStatus) {
  struct Case {
    bool present, name;
    std::int32_t status;
    const char* reply;
  } cases[] = {
      {true, true, 0, R"({"supported":true,"granted":true})"},
      {true, true, 1, R"({"supported":true,"granted":false})"},
      {true, true, 2, R"({"supported":true,"granted":null})"},
      {true, true, 7, R"({"supported":true,"granted":null})"},
      {true, false, 0, R"({"supported":true,"granted":null})"},
      {false, true, 0, R"({"supported":false,"granted":null})"},
  };
  for (const auto& c : cases) {
    FakeTcc fake;
    fake.present = c.present;
    fake.name = c.name;
    fake.status = c.status;
    EXPECT_EQ(to_json(mic_permission_status(fake.api())).dump(), c.reply);
  }
}

// Status -1 must print as -1 and not as a large unsigned number. Without the name no line is
// logged at all.
TEST(MicStatus, LogsThePreflightStatusAsASignedNumber) {
  struct Case {
    bool name;
    std::int32_t status;
    const char* log;
  } cases[] = {
      {true, 0, "[morva:dbg] tcc preflight mic: 0 (0=granted 1=denied 2=undetermined)\n"},
      {true, 2, "[morva:dbg] tcc preflight mic: 2 (0=granted 1=denied 2=undetermined)\n"},
      {true, -1, "[morva:dbg] tcc preflight mic: -1 (0=granted 1=denied 2=undetermined)\n"},
      {false, 0, ""},
  };
  for (const auto& c : cases) {
    FakeTcc fake;
    fake.name = c.name;
    fake.status = c.status;
    testing::internal::CaptureStderr();
    mic_permission_status(fake.api());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.status;
  }
}

TEST(MicRequest, AsksOnTheMainThreadAndWaitsForTheAnswer) {
  test::MockApp m;
  m.rt->pump();
  FakeTcc fake;
  std::thread::id asked_on;
  fake.on_request = [&](std::function<void(bool)> done) {
    asked_on = std::this_thread::get_id();
    // The system answers later, from a thread of its own.
    std::thread([done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      done(false);
    }).detach();
  };
  auto api = fake.api();
  auto r = mic_permission_request(*m.app, api, std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(), R"({"supported":true,"granted":false})");
  // The question is asked on the calling thread, here the main one, even though the answer arrives
  // from the detached thread.
  EXPECT_EQ(asked_on, std::this_thread::get_id());
  EXPECT_EQ(fake.requests, 1);
}

TEST(MicRequest, LogsTheCallAndTheAnswer) {
  test::MockApp m;
  m.rt->pump();
  FakeTcc fake;
  auto api = fake.api();
  testing::internal::CaptureStderr();
  auto r = mic_permission_request(*m.app, api, std::chrono::seconds(5));
  // Reading the capture also ends it, so it comes before the assertions. The comparison is exact:
  // one line for the call, then one for the answer.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[morva:dbg] tcc request: calling TCCAccessRequest (main thread)\n"
            "[morva:dbg] tcc request handler: granted=true\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(), R"({"supported":true,"granted":true})");
}

TEST(MicRequest, FailuresGiveTheirTexts) {
  test::MockApp m;
  m.rt->pump();
  {
    FakeTcc fake;
    fake.present = false;
    auto api = fake.api();
    auto r = mic_permission_request(*m.app, api, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "macOS TCC is unavailable — cannot ask");
    EXPECT_EQ(fake.requests, 0);
  }
  {
    FakeTcc fake;
    fake.name = false;
    auto api = fake.api();
    EXPECT_EQ(mic_permission_request(*m.app, api, std::chrono::seconds(5)).error(), "macOS TCC is unavailable — cannot ask");
  }
  {
    // Never answered; the (shortened) wait gives up. A late answer is dropped silently.
    FakeTcc fake;
    // Keeping the callback alive leaves the request unanswered but not abandoned, so the 50 ms
    // limit has to end the wait. The text says 120 s whatever limit was passed.
    std::function<void(bool)> kept;
    fake.on_request = [&](std::function<void(bool)> done) { kept = std::move(done); };
    auto api = fake.api();
    auto r = mic_permission_request(*m.app, api, std::chrono::milliseconds(50));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the macOS permission dialog timed out (120 s)");
    kept(true);
  }
  {
    // The system drops the completion unanswered.
    FakeTcc fake;
    // The callback is destroyed uncalled when this lambda returns, and the caller gets the same
    // text as for a timeout.
    fake.on_request = [](std::function<void(bool)>) {};
    auto api = fake.api();
    EXPECT_EQ(mic_permission_request(*m.app, api, std::chrono::seconds(5)).error(),
              "the macOS permission dialog timed out (120 s)");
  }
}

TEST(MicRequest, AJobTheLoopDropsClosesTheChannel) {
  test::MockApp m;
  FakeTcc fake;
  auto api = fake.api();
  // Not on the main thread: the job is queued, and the loop then drops it unrun.
  std::promise<shell::Result<MicPermission>> out;
  // The request blocks its caller, so it runs on a second thread and leaves this one free to close
  // the loop.
  std::thread caller([&] { out.set_value(mic_permission_request(*m.app, api, std::chrono::seconds(5))); });
  // Gives the caller time to queue its job, without guaranteeing it; that is why two error texts
  // are accepted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  m.rt->close_loop();
  // Closing the loop must release the waiting caller. If it didn't, the wait would run to its 5 s
  // limit and end in the timeout text, which the check below refuses.
  caller.join();
  auto r = out.get_future().get();
  ASSERT_FALSE(r);
  // Either the post was refused (the loop had ended) or the queued job was dropped.
  EXPECT_TRUE(r.error() == "receiving on a closed channel" || r.error() == "the event loop is not running") << r.error();
  EXPECT_EQ(fake.requests, 0);
}

TEST(MicCommands, OnThisSystemThePermissionIsUnsupported) {
  test::MockApp m([] {
    shell::Builder b;
    b.invoke_handler(invoke_handler);
    return b;
  }());
  m.rt->pump();
  // A missing service is an ordinary reply for the status query but an error for the request.
  EXPECT_EQ(m.call("audio_mic_permission_status", Json::object()).json_text, R"({"supported":false,"granted":null})");
  EXPECT_EQ(m.call("audio_mic_permission_request", Json::object()).json_text, "macOS TCC is unavailable — cannot ask");
}

// The system's privacy service is missing here: its first use says so once, later queries and
// requests stay silent and report unsupported.
[[noreturn]] void use_the_system_service_twice_and_ask() {
  testing::internal::CaptureStderr();
  MicPermission first = mic_permission_status(tcc::system_tcc());
  MicPermission second = mic_permission_status(tcc::system_tcc());
  // Two channels: the first tells whether the question could be put, the second carries the
  // answer.
  auto [asked_tx, asked_rx] = oneshot<bool>();
  auto [answer_tx, answer_rx] = oneshot<bool>();
  tcc::request_mic_permission(tcc::system_tcc(), std::move(asked_tx), std::move(answer_tx));
  std::string log = testing::internal::GetCapturedStderr();
  // The log must hold exactly one line after three uses of the service. The first channel has to
  // deliver an explicit false, while the second has to close empty, since nobody was asked.
  bool good = log == "[morva] tcc: framework not loaded — mic permission unsupported\n" && !first.supported &&
              !second.supported && !first.granted && asked_rx.recv() == std::optional<bool>(false) &&
              !answer_rx.recv();
  // On failure the captured log is printed in place of "ok", so the death test's message shows
  // what was logged.
  std::fputs(good ? "ok" : log.c_str(), stderr);
  std::exit(good ? 0 : 1);
}

// In a fresh process, where nothing has loaded the service yet.
TEST(MicSystemDeathTest, AMissingFrameworkIsLoggedOnceAtFirstUse) {
  // The "threadsafe" style runs the test program anew for the child, so earlier tests cannot have
  // used up the one log line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_the_system_service_twice_and_ask(), testing::ExitedWithCode(0), "^ok$");
}

TEST(MicSettings, StartsTheOpenerWithoutWaitingAndReportsAMissingOne) {
  auto started = open_mic_settings("true");
  EXPECT_TRUE(started);
  // A missing program must be reported to the caller, although a started one is not waited for.
  auto missing = open_mic_settings("morva-no-such-opener");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open System Settings: No such file or directory");
}

}  // namespace
