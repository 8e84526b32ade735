#include <gtest/gtest.h>

#include "morva/shell/args.h"

using namespace morva::shell;

namespace {

Invocation json_call(const std::string& command, const std::string& body) {
  return make_invocation(command, "application/json", Bytes(body.begin(), body.end()), {}, "main", true, nullptr);
}

TEST(ParseJson, RecordsRepeatedKeysAtEveryDepthAndKeepsOrder) {
  auto r = parse_json(R"({"b":1,"a":{"x":1,"x":2},"b":3,"l":[{"k":1,"k":2}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.dump(), R"({"b":3,"a":{"x":2},"l":[{"k":2}]})");
  EXPECT_EQ(r->duplicates, (std::vector<std::string>{"/a/x", "/b", "/l/0/k"}));
  EXPECT_FALSE(parse_json("{\"a\":"));
}

TEST(ToJsonText, WritesNonFiniteNumbersAsNull) {
  Json v = {{"a", 1.5}, {"b", std::numeric_limits<double>::infinity()}, {"c", {std::nan("")}}};
  EXPECT_EQ(to_json_text(v), R"({"a":1.5,"b":null,"c":[null]})");
}

TEST(Args, ReadByKeyWithTheConventionsErrors) {
  struct Case {
    const char* body;
    const char* expect;  // empty: the value reads
  } cases[] = {
      {R"({"sourceId":"deck-1:source"})", ""},
      {R"({"sourceId":"a","unknown":1})", ""},
      {R"({})", "invalid args `sourceId` for command `audio_seek`: command audio_seek missing required key sourceId"},
      {R"({"sourceid":"a"})", "invalid args `sourceId` for command `audio_seek`: command audio_seek missing required key sourceId"},
      {R"({"sourceId":"a","sourceId":"b"})", "invalid args `sourceId` for command `audio_seek`: duplicate field `sourceId`"},
      {R"({"sourceId":3})", "invalid args `sourceId` for command `audio_seek`: type must be string, but is number"},
      {R"({"sourceId":null})", "invalid args `sourceId` for command `audio_seek`: type must be string, but is null"},
  };
  for (const auto& c : cases) {
    auto inv = json_call("audio_seek", c.body);
    auto v = arg<std::string>(inv, "sourceId");
    if (*c.expect == 0) EXPECT_TRUE(v) << c.body;
    else {
      ASSERT_FALSE(v) << c.body;
      EXPECT_EQ(v.error(), c.expect) << c.body;
    }
  }
}

TEST(Args, OptionalIsAbsentWhenMissingOrNull) {
  for (const char* body : {R"({})", R"({"when":null})"}) {
    auto inv = json_call("audio_set_playing", body);
    auto v = optional_arg<Json>(inv, "when");
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->has_value());
  }
  auto inv = json_call("audio_set_playing", R"({"when":"now"})");
  EXPECT_EQ(**optional_arg<std::string>(inv, "when"), "now");
}

TEST(Args, ABytesPayloadFailsAtTheFirstArgument) {
  Invocation inv = make_invocation("library_tags", "application/octet-stream", Bytes{1, 2}, {}, "main", true, nullptr);
  auto v = arg<std::string>(inv, "path");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(),
            "invalid args `path` for command `library_tags`: command library_tags expected a value for key path but the "
            "IPC call used a bytes payload");
}

TEST(Args, RecordsAreReadByNameOrByPosition) {
  Json as_object = {{"id", "b1"}, {"path", "/x"}};
  Json as_array = {"b1", "/x"};
  for (const Json& r : {as_object, as_array}) {
    ASSERT_NE(record_field(r, 1, "path"), nullptr);
    EXPECT_EQ(*record_field(r, 1, "path"), "/x");
    EXPECT_EQ(*record_field(r, 0, "id"), "b1");
    EXPECT_EQ(record_field(r, 2, "upload"), nullptr);
  }
}

TEST(Invocation, HeadersAreFoundWithoutRegardToCase) {
  Invocation inv = make_invocation("x", "application/octet-stream", {}, {{"X-Morva-Seq", "17"}}, "main", true, nullptr);
  EXPECT_EQ(inv.header("x-morva-seq"), "17");
  EXPECT_EQ(inv.header("X-MORVA-SEQ"), "17");
  EXPECT_FALSE(inv.header("x-morva-path"));
}

TEST(ReplySink, SendsExactlyOnceAndAnswersADroppedInvocation) {
  std::vector<Response> got;
  {
    auto sink = std::make_shared<ReplySink>([&](Response r) { got.push_back(std::move(r)); });
    sink->ok(Json(1));
    sink->error("second");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json_text, "1");
  got.clear();
  { auto sink = std::make_shared<ReplySink>([&](Response r) { got.push_back(std::move(r)); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Response::Kind::Error);
}

}  // namespace

namespace {

TEST(Invocation, RawBodyHeadersCountOnlyWithVisibleAscii) {
  Invocation inv = make_invocation("audio_upload_pcm", "application/octet-stream", {1, 2, 3, 4},
                                   {{"x-morva-buffer-id", "deck-a"},
                                    {"x-morva-path", "/music/caf\xc3\xa9.mp3"},
                                    {"x-morva-sample-rate", "48000\t"},
                                    {"x-morva-channels", ""}},
                                   "main", true, nullptr);
  EXPECT_EQ(visible_ascii_header(inv, "X-Morva-Buffer-Id"), "deck-a");
  EXPECT_FALSE(visible_ascii_header(inv, "x-morva-path"));  // a raw byte outside ASCII
  EXPECT_EQ(visible_ascii_header(inv, "x-morva-sample-rate"), "48000\t");
  EXPECT_EQ(visible_ascii_header(inv, "x-morva-channels"), "");
  EXPECT_FALSE(visible_ascii_header(inv, "x-morva-seq"));
  EXPECT_EQ(inv.bytes().size(), 4u);
}

}  // namespace
