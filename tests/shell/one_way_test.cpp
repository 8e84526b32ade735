// One-way commands on the mock runtime: arrival order (also behind a message read on the pool),
// the same checks and limits as an invoked command, failures as events, and the log that writes a
// failing command once per interval.
#include <gtest/gtest.h>

#include <chrono>

#include "shell_fixture.h"

using namespace morva;
using shell::Json;

namespace {

const std::string kErrorEvent = config::build_app_context(shell::AssetTable()).config.bridge.one_way_error_event;

std::vector<shell::RecordedEvent> named(const test::MockApp& m, const std::string& name) {
  std::vector<shell::RecordedEvent> out;
  for (auto& e : m.rt->events())
    if (e.name == name) out.push_back(e);
  return out;
}

TEST(OneWay, MessagesAreHandledInArrivalOrderAlsoBehindOneReadOnThePool) {
  shell::Builder b;
  std::vector<int> seen;
  b.invoke_handler([&](shell::Invocation& inv, shell::App&) {
    seen.push_back(inv.json()["i"].get<int>());
    inv.reply->ok(nullptr);
    return true;
  });
  test::MockApp m(std::move(b));
  m.rt->pump();  // this thread is the main thread
  auto message = [](int i, std::size_t pad) {
    return "step\n" + Json{{"i", i}, {"pad", std::string(pad, 'x')}}.dump();
  };
  m.app->handle_one_way(message(0, 0), "main", true);
  m.app->handle_one_way(message(1, shell::OneWayQueue::kParseOnMainBytes + 1), "main", true);
  for (int i = 2; i <= 50; ++i) m.app->handle_one_way(message(i, 10), "main", true);
  EXPECT_EQ(seen, std::vector<int>{0});  // the rest waits behind the large one
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 51 && std::chrono::steady_clock::now() < until) m.rt->pump();
  std::vector<int> expected;
  for (int i = 0; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(named(m, kErrorEvent).empty());
}

// A hostile page gains nothing by sending one way: each refusal is the one an invoke gets, and it
// comes back as the error event instead of a reply.
TEST(OneWay, TheChecksAndLimitsOfAnInvokeApply) {
  const std::string emit = R"({"event":"x://ran","payload":1})";
  const std::string deep = "{\"event\":\"x://ran\",\"payload\":" + std::string(513, '[') + std::string(513, ']') + "}";
  const std::string not_utf8 = "{\"event\":\"x://ran\",\"payload\":\"\xff\"}";
  struct Case {
    const char* name;
    std::string command, body, label;
    bool local;
    bool runs;
  } cases[] = {
      {"granted", "plugin:event|emit", emit, "main", true, true},
      {"foreign page", "plugin:event|emit", emit, "main", false, false},
      {"other window", "plugin:event|emit", emit, "other", true, false},
      {"not granted", "plugin:process|exit", R"({"code":0})", "main", true, false},
      {"nested too deep", "plugin:event|emit", deep, "main", true, false},
      {"not UTF-8", "plugin:event|emit", not_utf8, "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MockApp invoked;
    const shell::Response r = shell::invoke_and_wait(*invoked.app, *invoked.rt, c.command, c.body, c.label, c.local);
    test::MockApp m;
    m.rt->pump();
    m.app->handle_one_way(c.command + "\n" + c.body, c.label, c.local);
    // The command runs (or reads its arguments) on the pool: wait for its outcome.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do m.rt->pump();
    while (named(m, c.runs ? "x://ran" : kErrorEvent).empty() && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(named(m, "x://ran").size(), c.runs ? 1u : 0u);
    EXPECT_FALSE(m.rt->quit_called());
    const auto errors = named(m, kErrorEvent);
    if (c.runs) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(r.kind, shell::Response::Kind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload_json, shell::to_json_text(Json{{"command", c.command}, {"error", r.json_text}}));
  }
}

TEST(OneWay, MessagesItCannotReadAreRefusedUnread) {
  test::MockApp m;
  m.rt->pump();
  const std::string big = "plugin:event|emit\n" + std::string(shell::kOneWayMaxBytes, ' ');
  m.app->handle_one_way(big, "main", true);
  m.app->handle_one_way("plugin:event|emit", "main", true);
  m.rt->pump();
  const auto errors = named(m, kErrorEvent);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(Json::parse(errors[0].payload_json)["error"],
            "a one-way message of " + std::to_string(big.size()) + " bytes is over the limit of 1048576");
  EXPECT_EQ(Json::parse(errors[1].payload_json)["error"], "a one-way message without arguments");
}

TEST(OneWayLog, WritesAFailingCommandOncePerInterval) {
  auto now = std::chrono::steady_clock::time_point();
  std::vector<std::string> lines;
  shell::OneWayLog log(std::chrono::seconds(10), [&] { return now; }, [&](const std::string& l) { lines.push_back(l); });
  log.failed("midi_send", "output cm-1 not found");
  log.failed("midi_send", "output cm-1 not found");
  log.failed("audio_set_param", "unknown node");  // another name has its own interval
  now += std::chrono::seconds(9);
  log.failed("midi_send", "output cm-1 not found");
  now += std::chrono::seconds(1);
  log.failed("midi_send", "output cm-2 not found");
  log.failed("midi_send", "output cm-2 not found");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "shell: one-way command midi_send failed: output cm-1 not found",
                       "shell: one-way command audio_set_param failed: unknown node",
                       "shell: one-way command midi_send failed: output cm-2 not found (2 more failures not shown)",
                   }));
  // A page that makes up names cannot grow the log's memory: past a bound they share one entry,
  // and a long name is cut.
  lines.clear();
  for (int i = 0; i < 1000; ++i) log.failed("made-up-" + std::to_string(i), "not found");
  EXPECT_LT(lines.size(), 300u);
  now += std::chrono::seconds(10);
  log.failed(std::string(1 << 20, 'n'), "not found");
  EXPECT_EQ(lines.back(), "shell: one-way command " + std::string(128, 'n') +
                             " failed: not found (745 more failures not shown)");  // the shared entry's count
}

}  // namespace
