#include <gtest/gtest.h>

#include <set>

#include "command_table.h"
#include "shell_fixture.h"

using namespace morva;
using shell::Json;
using test::MockApp;

namespace {

// Bodies in the shape of the program's commands.
void fake_start(Invocation& inv, App&) { inv.reply->ok(Json{{"hostClock", 0.0}}); }

// Arguments are read in order and the first failure is the whole reply, so the order here decides
// which key an error names. `when` has two layers: the outer one fails on a bad body, the inner
// one is empty for a missing or null key, and both of those become "now".
void fake_set_playing(Invocation& inv, App&) {
  auto source = shell::arg<std::string>(inv, "sourceId");
  if (!source) return inv.reply->error(source.error());
  auto playing = shell::arg<bool>(inv, "playing");
  // Tests whether the read succeeded, not the flag itself: a body with `"playing":false` passes
  // here and is echoed as false.
  if (!playing) return inv.reply->error(playing.error());
  auto when = shell::optional_arg<Json>(inv, "when");
  if (!when) return inv.reply->error(when.error());
  inv.reply->ok(Json{{"sourceId", *source}, {"playing", *playing}, {"when", when->value_or("now")}});
}

void fake_prime(Invocation& inv, App&) {
  auto path = shell::arg<std::string>(inv, "path");
  if (!path) return inv.reply->error(path.error());
  inv.reply->ok(nullptr);
}

// The invocation moves into shared ownership because the job may finish after this body has
// returned; the caller's `inv` is spent from then on. The job throws, to show that `run_job` turns
// an exception into an error reply carrying the prefix.
void fake_tags(Invocation& inv, App& app) {
  auto shared = std::make_shared<Invocation>(std::move(inv));
  run_job(app, shared, "tags task: ", []() -> shell::Result<Json> { throw std::runtime_error("the reader crashed"); });
}

// Returns its error instead of throwing, so the text must reach the page without "check task: " in
// front.
void fake_check(Invocation& inv, App& app) {
  auto shared = std::make_shared<Invocation>(std::move(inv));
  run_job(app, shared, "check task: ", []() -> shell::Result<Json> { return shell::err("open /Volumes/X: no such volume"); });
}

// Reads each record by position or by name. `upload` is position 2 because `path` takes position
// 1, although it isn't read here. A field that is absent gives null for `id` and false for
// `upload`.
void fake_apply(Invocation& inv, App&) {
  auto buffers = shell::arg<Json>(inv, "buffers");
  if (!buffers) return inv.reply->error(buffers.error());
  Json ids = Json::array();
  for (const auto& b : *buffers) {
    const Json* id = shell::record_field(b, 0, "id");
    const Json* upload = shell::record_field(b, 2, "upload");
    ids.push_back(Json{{"id", id ? *id : Json(nullptr)}, {"upload", upload ? *upload : Json(false)}});
  }
  inv.reply->ok(ids);
}

constexpr CommandEntry kFakeTable[] = {
    {"audio_start", Runs::Task, fake_start},
    {"audio_set_playing", Runs::Task, fake_set_playing},
    {"audio_prime", Runs::Task, fake_prime},
    {"audio_apply", Runs::Task, fake_apply},
    {"library_tags", Runs::Task, fake_tags},
    {"onelibrary_check", Runs::Task, fake_check},
    {"audio_mic_permission_status", Runs::Sync, fake_start},
};

// The handler passes on the bool from `dispatch`: false means no entry has that name, which the
// caller sees as "Command ... not found".
struct Dispatch : ::testing::Test {
  MockApp m{[] {
    shell::Builder b;
    b.invoke_handler([](Invocation& inv, App& app) { return dispatch(inv, app, kFakeTable); });
    return b;
  }()};
};

// The near misses cover other case, a trailing space, a bare prefix and a name one character too
// long, so neither trimming nor prefix matching can creep in.
TEST_F(Dispatch, NamesMatchExactlyAndInFull) {
  struct Case {
    const char* name;
    bool handled;
  } cases[] = {
      {"audio_start", true}, {"Audio_start", false}, {"audio_start ", false},
      {"audio", false},      {"audio_start_", false}, {"AUDIO_START", false},
  };
  for (const auto& c : cases) {
    auto r = m.call(c.name, Json::object());
    if (c.handled) EXPECT_EQ(r.json_text, R"({"hostClock":0.0})") << c.name;
    else EXPECT_EQ(r.json_text, std::string("Command ") + c.name + " not found") << c.name;
  }
}

TEST_F(Dispatch, ArgumentsFollowTheConventions) {
  struct Case {
    const char* command;
    const char* body;
    const char* reply;
  } cases[] = {
      {"audio_set_playing", R"({"sourceId":"deck-1:source","playing":true})",
       R"({"sourceId":"deck-1:source","playing":true,"when":"now"})"},
      {"audio_set_playing", R"({"sourceId":"s","playing":false,"when":null,"extra":[1]})",
       R"({"sourceId":"s","playing":false,"when":"now"})"},
      {"audio_set_playing", R"({"sourceId":"s","playing":true,"when":2.5})", R"({"sourceId":"s","playing":true,"when":2.5})"},
      {"audio_prime", R"({})",
       "invalid args `path` for command `audio_prime`: command audio_prime missing required key path"},
      {"audio_set_playing", R"({"playing":true})",
       "invalid args `sourceId` for command `audio_set_playing`: command audio_set_playing missing required key sourceId"},
      {"audio_set_playing", R"({"sourceId":"a","sourceId":"b","playing":true})",
       "invalid args `sourceId` for command `audio_set_playing`: duplicate field `sourceId`"},
      {"audio_set_playing", R"({"sourceId":"s","playing":"yes"})",
       "invalid args `playing` for command `audio_set_playing`: invalid type: string \"yes\", expected a boolean"},
      {"audio_set_playing", R"({"SourceId":"s","playing":true})",
       "invalid args `sourceId` for command `audio_set_playing`: command audio_set_playing missing required key sourceId"},
  };
  // The body goes in as raw text, since a `Json` object could not hold the repeated `sourceId` of
  // one case.
  for (const auto& c : cases)
    EXPECT_EQ(shell::invoke_and_wait(*m.app, *m.rt, c.command, c.body).json_text, c.reply) << c.command << " " << c.body;
}

TEST_F(Dispatch, RecordsComeAsObjectsOrArrays) {
  // The same record type in both forms within one list: `["b","/y.mp3",false]` has `b` at position
  // 0 and false at position 2, and must read like the object before it.
  auto r = shell::invoke_and_wait(*m.app, *m.rt, "audio_apply",
                                  R"({"buffers":[{"id":"a","path":"/x.mp3","upload":true},["b","/y.mp3",false]]})");
  EXPECT_EQ(r.json_text, R"([{"id":"a","upload":true},{"id":"b","upload":false}])");
  // A key repeated inside a nested record is refused too, and the error names the outer argument
  // `buffers` along with the inner field `id`.
  auto dup = shell::invoke_and_wait(*m.app, *m.rt, "audio_apply", R"({"buffers":[{"id":"a","id":"b"}]})");
  EXPECT_EQ(dup.json_text, "invalid args `buffers` for command `audio_apply`: duplicate field `id`");
}

TEST_F(Dispatch, ABytesPayloadFailsAtTheFirstArgument) {
  auto r = shell::invoke_raw_and_wait(*m.app, *m.rt, "audio_prime", {1, 2, 3}, {});
  EXPECT_EQ(r.json_text,
            "invalid args `path` for command `audio_prime`: command audio_prime expected a value for key path but the IPC "
            "call used a bytes payload");
}

TEST_F(Dispatch, AnAbnormalJobGivesOnePrefixedErrorAndAnOrdinaryErrorPassesUnchanged) {
  std::vector<shell::Response> replies;
  std::promise<void> done;
  auto sink = std::make_shared<shell::ReplySink>([&](shell::Response r) {
    replies.push_back(r);
    done.set_value();
  });
  auto inv = shell::make_invocation("library_tags", "application/json", {'{', '}'}, {}, "main", true, sink);
  // Drops the test's own reference, leaving the sink to the invocation and whatever the job keeps.
  sink.reset();
  m.app->handle(std::move(inv));
  done.get_future().wait();
  // The first reply releases the wait above; the pause gives a stray second one time to arrive
  // before the replies are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, shell::Response::Kind::Error);
  EXPECT_EQ(replies[0].json_text, "tags task: task panicked: the reader crashed");
  EXPECT_EQ(m.call("onelibrary_check", Json::object()).json_text, "open /Volumes/X: no such volume");
}

TEST_F(Dispatch, SynchronousCommandsHaveRepliedWhenTheDispatcherReturns) {
  bool replied = false;
  auto sink = std::make_shared<shell::ReplySink>([&](shell::Response) { replied = true; });
  auto inv = shell::make_invocation("audio_mic_permission_status", "application/json", {}, {}, "main", true, sink);
  // Nothing waits between this call and the check of `replied`, so a command moved to the task
  // runtime could fail here. The empty body does no harm because `fake_start` reads no argument.
  EXPECT_TRUE(dispatch(inv, *m.app, kFakeTable));
  EXPECT_TRUE(replied);
  auto unknown = shell::make_invocation("nope", "application/json", {}, {}, "main", true, sink);
  EXPECT_FALSE(dispatch(unknown, *m.app, kFakeTable));
}

TEST(CommandTable, NamesAreUniqueAndTheFourSynchronousCommandsRunInTheDispatcher) {
  std::set<std::string_view> names;
  for (const auto& e : command_table()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    // The MIDI connects, disconnects and sends take their place in the MIDI host's call order in
    // the dispatcher; they then run on the task runtime.
    const bool ordered = e.name == "midi_connect" || e.name == "midi_disconnect" || e.name == "midi_send";
    const bool sync = e.name == "audio_upload_pcm" || e.name.starts_with("audio_mic_permission_") ||
                      e.name == "audio_open_mic_settings" || e.name == "onelibrary_anlz_path" || ordered;
    // Checked both ways: a command missing from the condition above must be `Runs::Task`, so a new
    // synchronous command has to be added there as well.
    EXPECT_EQ(e.runs, sync ? Runs::Sync : Runs::Task) << e.name;
  }
  // These names must exist; further entries in the table are allowed.
  for (const char* name : {"audio_mic_permission_status", "audio_mic_permission_request", "audio_open_mic_settings",
                           "audio_upload_pcm", "audio_start", "audio_apply", "audio_list_outputs", "midi_list",
                           "midi_request", "midi_connect", "midi_disconnect", "midi_send", "onelibrary_check", "onelibrary_copy",
                           "onelibrary_write", "onelibrary_write_anlz", "onelibrary_read", "onelibrary_anlz_path"})
    EXPECT_TRUE(names.contains(name)) << name;
}

}  // namespace
