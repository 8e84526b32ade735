/*
 * Checks how a command's body and headers become an Invocation and how arguments are read out of
 * it, down to the reply. A body that cannot be parsed does not stop the invocation from being
 * built: the reason is kept, and reading an argument reports it behind the names of the argument
 * and the command. Many tests are tables of inputs with the exact error text, so a change of
 * wording breaks them. The tests on large and pieced bodies move, join and drop buffers to show
 * that the data stays whole for whoever still holds it.
 */
#include <gtest/gtest.h>

#include "morva/shell/args.h"

using namespace morva::shell;

namespace {

// Takes the body byte for byte, so a test can pass broken JSON or bad UTF-8; such a body shows up
// only when an argument is read.
Invocation json_call(const std::string& command, const std::string& body) {
  return make_invocation(command, "application/json", Bytes(body.begin(), body.end()), {}, "main", true, nullptr);
}

// The parser keeps both entries of a repeated key and merely flags them, which leaves the decision
// to whoever reads the value.
TEST(ParseJson, KeepsRepeatedKeysInDocumentOrderForTheReaders) {
  auto r = parse_json(R"({"b":1,"a":{"x":1,"y":0,"x":2},"b":3,"l":[{"k":1,"k":2}]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->repeats);
  EXPECT_EQ(r->value.dump(), R"({"b":1,"a":{"x":1,"y":0,"x":2},"b":3,"l":[{"k":1,"k":2}]})");
  EXPECT_EQ(r->value["b"], 1);  // a lookup sees the first
  ASSERT_NE(repeated_key(r->value), nullptr);
  // Looks at the object's own keys only: the answer is "b", not the "x" repeated inside "a".
  EXPECT_EQ(*repeated_key(r->value), "b");
  EXPECT_EQ(*repeated_key(r->value["a"]), "x");
  // This one also searches below the value it is given: "l" is an array, and the repeat sits in
  // the object inside it.
  EXPECT_EQ(*first_repeated_key(r->value["l"]), "k");
  // A number has no keys, so asking it is allowed and yields null.
  EXPECT_EQ(repeated_key(r->value["l"][0]["k"]), nullptr);

  // "x" occurs in three objects but never twice in the same one, which is no repeat.
  auto plain = parse_json(R"({"a":{"x":1},"b":[{"x":2},{"x":3}]})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->repeats);
  EXPECT_EQ(first_repeated_key(plain->value), nullptr);
}

// Wraps a 0 in `depth` pairs: nested(2) is "[[0]]", and with "{\"a\":" and "}" it is
// {"a":{"a":0}}.
std::string nested(std::size_t depth, const char* open = "[", const char* close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "0";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Objects and arrays count alike towards the 512 levels: an object around nested(511) is exactly
// 512 deep and passes, around nested(512) it is 513 and fails. The huge inputs would need a stack
// frame per level in a recursive parser, and the one with repeated keys must end in the same error
// as the others.
TEST(ParseJson, RefusesNestingDeeperThanTheLimitWithOneError) {
  const std::string too_deep = "JSON nested deeper than 512 levels";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(512), true},
      {nested(513), false},
      {nested(100000), false},
      {nested(100000, "{\"a\":", "}"), false},
      {nested(20000, "{\"k\":1,\"k\":", "}"), false},
      {"{\"x\":" + nested(511) + "}", true},
      {"{\"x\":" + nested(512) + "}", false},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.size();
    if (!c.ok) {
      EXPECT_EQ(r.error(), too_deep) << c.text.size();
    }
  }
  // What is accepted can be copied, written and dropped.
  auto deepest = parse_json(nested(512));
  Json copy = deepest->value;
  // The text has no blanks, so writing the copy must give back the input exactly.
  EXPECT_EQ(to_json_text(copy), nested(512));
}

// Covers a body cut short, a lone 0xE9 that starts a UTF-8 sequence without continuing it, two
// valid documents that are no map, and one nested too deep.
TEST(Args, AnUnreadableJsonBodyFailsAtTheFirstArgumentWithTheReason) {
  struct Case {
    std::string body;
    const char* reason;
  } cases[] = {
      {"{\"path\":", "syntax error while parsing value - unexpected end of input"},
      {"{\"path\":\"caf\xe9\"}", "ill-formed UTF-8 byte"},
      {"[1,2]", "invalid type: sequence, expected a map"},
      {"\"x\"", "invalid type: string \"x\", expected a map"},
      {nested(600), "JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto inv = json_call("plugin:fs|mkdir", c.body);
    auto v = arg<std::string>(inv, "path");
    ASSERT_FALSE(v) << c.body;
    // A match at position 0 makes this a starts-with test; the reason follows the prefix.
    EXPECT_EQ(v.error().rfind("invalid args `path` for command `plugin:fs|mkdir`: ", 0), 0u) << v.error();
    EXPECT_NE(v.error().find(c.reason), std::string::npos) << v.error();
    // "Missing" would blame the caller for leaving out an argument when the body could not be read
    // at all.
    EXPECT_EQ(v.error().find("missing required key"), std::string::npos) << v.error();
  }
}

// A value is neither rounded, wrapped nor turned into another type. For u32, 4294967295 is the
// largest that reads; 4294967296 would wrap to 0 and 4294967297 to 1, so both must be refused. A
// wrong kind is an "invalid type", as with 1.5 or 1e20, while an integer out of range is an
// "invalid value", as with 256 or -1 for a byte.
TEST(Args, ValuesConvertStrictly) {
  struct Case {
    const char* value;
    // The lambdas capture nothing and so convert to a plain function pointer, which lets each row
    // pick the type it reads.
    std::string (*read)(const Invocation&);
    const char* expect;  // what was read, or the reason
  } cases[] = {
      {"[0,255]", [](const Invocation& i) { auto r = arg<Bytes>(i, "v"); return r ? std::to_string(r->size()) : r.error(); }, "2"},
      {"[256]", [](const Invocation& i) { auto r = arg<Bytes>(i, "v"); return r ? std::string("read") : r.error(); },
       "invalid value: integer `256`, expected u8"},
      {"[-1]", [](const Invocation& i) { auto r = arg<Bytes>(i, "v"); return r ? std::string("read") : r.error(); },
       "invalid value: integer `-1`, expected u8"},
      {"[1.5]", [](const Invocation& i) { auto r = arg<Bytes>(i, "v"); return r ? std::string("read") : r.error(); },
       "invalid type: floating point `1.5`, expected u8"},
      {"[true]", [](const Invocation& i) { auto r = arg<Bytes>(i, "v"); return r ? std::string("read") : r.error(); },
       "invalid type: boolean `true`, expected u8"},
      {"\"ab\"", [](const Invocation& i) { auto r = arg<Bytes>(i, "v"); return r ? std::string("read") : r.error(); },
       "invalid type: string \"ab\", expected a sequence"},
      {"4294967295", [](const Invocation& i) { auto r = arg<std::uint32_t>(i, "v"); return r ? std::to_string(*r) : r.error(); },
       "4294967295"},
      {"4294967296", [](const Invocation& i) { auto r = arg<std::uint32_t>(i, "v"); return r ? std::to_string(*r) : r.error(); },
       "invalid value: integer `4294967296`, expected u32"},
      {"4294967297", [](const Invocation& i) { auto r = arg<std::uint32_t>(i, "v"); return r ? std::to_string(*r) : r.error(); },
       "invalid value: integer `4294967297`, expected u32"},
      {"1.5", [](const Invocation& i) { auto r = arg<std::uint32_t>(i, "v"); return r ? std::to_string(*r) : r.error(); },
       "invalid type: floating point `1.5`, expected u32"},
      {"1e20", [](const Invocation& i) { auto r = arg<std::uint32_t>(i, "v"); return r ? std::to_string(*r) : r.error(); },
       "invalid type: floating point `1e20`, expected u32"},
      {"-1", [](const Invocation& i) { auto r = arg<std::uint64_t>(i, "v"); return r ? std::to_string(*r) : r.error(); },
       "invalid value: integer `-1`, expected u64"},
      {"\"1\"", [](const Invocation& i) { auto r = arg<std::uint64_t>(i, "v"); return r ? std::to_string(*r) : r.error(); },
       "invalid type: string \"1\", expected u64"},
      {"1", [](const Invocation& i) { auto r = arg<bool>(i, "v"); return r ? std::string("read") : r.error(); },
       "invalid type: integer `1`, expected a boolean"},
      {"{\"a\":1}", [](const Invocation& i) {
         // The container is fine here; the error speaks of the element that did not convert.
         auto r = arg<std::map<std::string, std::string>>(i, "v");
         return r ? std::string("read") : r.error();
       },
       "invalid type: integer `1`, expected a string"},
      {"[\"a\",null]", [](const Invocation& i) {
         // One bad element fails the whole list, and null does not pass for an empty string.
         auto r = arg<std::vector<std::string>>(i, "v");
         return r ? std::string("read") : r.error();
       },
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto inv = json_call("cmd", std::string("{\"v\":") + c.value + "}");
    std::string got = c.read(inv);
    std::string want = c.expect;
    // Rows hold the bare reason, and the prefix is added here. A row such as "4294967295" is a
    // value that was read and stays as it is.
    if (want.rfind("invalid ", 0) == 0) want = "invalid args `v` for command `cmd`: " + want;
    EXPECT_EQ(got, want) << c.value;
  }
}

// By default a repeat anywhere in the requested value is refused; leave_to_reader passes the value
// on with both entries.
TEST(Args, RepeatedKeysAreRefusedUnlessARecordReaderDecides) {
  auto inv = json_call("cmd", R"({"spec":{"a":1,"a":2},"other":{"b":1}})");
  auto refused = arg_value(inv, "spec", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `spec` for command `cmd`: duplicate field `a`");
  // The repeat sits in the sibling "spec", so it does not spoil this argument.
  EXPECT_TRUE(arg_value(inv, "other", true));
  auto left = arg_value(inv, "spec", true, RepeatedKeys::leave_to_reader);
  ASSERT_TRUE(left);
  EXPECT_EQ((**left).dump(), R"({"a":1,"a":2})");
  // The option covers keys inside the value only. When the argument's own name occurs twice, it is
  // refused in either mode.
  auto top = json_call("cmd", R"({"spec":{},"spec":{}})");
  EXPECT_FALSE(arg_value(top, "spec", true, RepeatedKeys::leave_to_reader));
}

// The whole text must be digits. C's strtoul would skip the blank, take the minus sign, stop at
// "abc" and read the empty text as 0; here each of these is an error that quotes the value.
TEST(Args, UnsignedHeadersTakeDigitsOnly) {
  struct Case {
    const char* value;
    const char* expect;
  } cases[] = {
      {"7", "7"},
      {"4294967295", "4294967295"},
      {"4294967296", "invalid resource id \"4294967296\""},
      {"1abc", "invalid resource id \"1abc\""},
      {"-1", "invalid resource id \"-1\""},
      {" 1", "invalid resource id \" 1\""},
      {"", "invalid resource id \"\""},
  };
  for (const auto& c : cases) {
    Invocation inv = make_invocation("plugin:fs|write", "application/octet-stream", {}, {{"rid", c.value}}, "main", true,
                                     nullptr);
    // The last argument is the largest value allowed: 4294967295 passes and 4294967296 does not.
    auto r = unsigned_header(inv, "rid", "resource id", 0xffffffffu);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.expect) << c.value;
  }
  Invocation none = make_invocation("plugin:fs|write", "application/octet-stream", {}, {}, "main", true, nullptr);
  // A header that is not there gets its own message, apart from one that is there but empty.
  EXPECT_EQ(unsigned_header(none, "rid", "resource id", 1).error(), "missing resource id");
}

// JSON has no notation for infinity or NaN. They are replaced inside arrays too, and the finite
// 1.5 is left alone.
TEST(ToJsonText, WritesNonFiniteNumbersAsNull) {
  Json v = {{"a", 1.5}, {"b", std::numeric_limits<double>::infinity()}, {"c", {std::nan("")}}};
  EXPECT_EQ(to_json_text(v), R"({"a":1.5,"b":null,"c":[null]})");
}

// Keys match by exact case, so "sourceid" counts as missing, while unknown keys are ignored. For a
// required argument null is a wrong type, not an absence.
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
      {R"({"sourceId":3})", "invalid args `sourceId` for command `audio_seek`: invalid type: integer `3`, expected a string"},
      {R"({"sourceId":null})", "invalid args `sourceId` for command `audio_seek`: invalid type: null, expected a string"},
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

// Absence is no error: the result is good and the optional in it is empty.
TEST(Args, OptionalIsAbsentWhenMissingOrNull) {
  for (const char* body : {R"({})", R"({"when":null})"}) {
    auto inv = json_call("audio_set_playing", body);
    auto v = optional_arg<Json>(inv, "when");
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->has_value());
  }
  auto inv = json_call("audio_set_playing", R"({"when":"now"})");
  // The first star opens the result, the second the optional.
  EXPECT_EQ(**optional_arg<std::string>(inv, "when"), "now");
}

// Raw bytes have no keys to look up, so the error names the payload's kind rather than a missing
// key.
TEST(Args, ABytesPayloadFailsAtTheFirstArgument) {
  Invocation inv = make_invocation("library_tags", "application/octet-stream", Bytes{1, 2}, {}, "main", true, nullptr);
  auto v = arg<std::string>(inv, "path");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(),
            "invalid args `path` for command `library_tags`: command library_tags expected a value for key path but the "
            "IPC call used a bytes payload");
}

TEST(Args, RecordsAreReadByNameOrByPosition) {
  // A braced list of pairs that start with a string becomes an object, while the plain strings
  // below become an array.
  Json as_object = {{"id", "b1"}, {"path", "/x"}};
  Json as_array = {"b1", "/x"};
  for (const Json& r : {as_object, as_array}) {
    ASSERT_NE(record_field(r, 1, "path"), nullptr);
    // The object is searched by name and the array by index, so the position passed must match the
    // record's field order.
    EXPECT_EQ(*record_field(r, 1, "path"), "/x");
    EXPECT_EQ(*record_field(r, 0, "id"), "b1");
    // The object lacks the name and the two-element array lacks index 2; both give null instead of
    // failing.
    EXPECT_EQ(record_field(r, 2, "upload"), nullptr);
  }
}

TEST(Invocation, HeadersAreFoundWithoutRegardToCase) {
  Invocation inv = make_invocation("x", "application/octet-stream", {}, {{"X-Morva-Seq", "17"}}, "main", true, nullptr);
  EXPECT_EQ(inv.header("x-morva-seq"), "17");
  EXPECT_EQ(inv.header("X-MORVA-SEQ"), "17");
  EXPECT_FALSE(inv.header("x-morva-path"));
}

// An invocation of many MiB gives its buffers' pages back when it goes: never those of the
// invocation it was moved into, nor the values parsed from its body.
TEST(Invocation, ALargePayloadStaysWholeUntilItsLastHolderGoes) {
  std::string text(5 << 20, ' ');
  // The pattern repeats every 26 bytes, which does not divide a 4096-byte page, so a page that was
  // lost or swapped shows in the comparison.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const std::string body = to_json_text(Json{{"data", text}, {"list", {text, 1}}});
  // 9 MiB of a byte other than 0, so that cleared pages would be noticed.
  const Bytes raw(9 << 20, 0xAB);
  Invocation json_kept, raw_kept;
  {
    // The block ends before anything is checked, so the two invocations moved from are destroyed
    // first; their end must not touch the buffers that went to the kept ones.
    Invocation json = make_invocation("x", "application/json", Bytes(body.begin(), body.end()), {}, "main", true, nullptr);
    Invocation bytes = make_invocation("y", "application/octet-stream", raw, {}, "main", true, nullptr);
    json_kept = std::move(json);
    // Goes through the move constructor and then move assignment, while the line above uses
    // assignment alone.
    raw_kept = Invocation(std::move(bytes));
  }
  EXPECT_EQ(*arg<std::string>(json_kept, "data"), text);
  EXPECT_EQ(json_kept.json()["list"][0], text);
  EXPECT_EQ(raw_kept.bytes(), raw);
  Payload payload = std::move(json_kept.payload);
  // Called here by hand while the payload is still in use: the strings parsed from the body must
  // survive it.
  Invocation::release_pages(payload);
  EXPECT_EQ(std::get<Json>(payload)["data"].get_ref<const std::string&>().size(), text.size());  // still readable
}

// A body that arrived in pieces: raw bytes stay in them until a command asks for one buffer
// (joined in order), JSON is joined and parsed at once; a body in one buffer is one piece.
TEST(Invocation, APiecedBodyJoinsInOrderOnlyWhenAsked) {
  auto piece = [](std::string text) {
    auto owned = std::make_shared<Bytes>(text.begin(), text.end());
    // A piece is a pointer and a size plus a shared owner; the owner keeps the vector alive after
    // this lambda returns.
    return BytesPiece{owned->data(), owned->size(), owned};
  };
  Invocation raw = make_invocation_in_pieces("x", "application/octet-stream", BytesPieces{piece("ab"), piece("cde")}, {}, "main",
                                   true, nullptr);
  EXPECT_TRUE(raw.has_bytes());
  EXPECT_EQ(raw.body_size, 5u);
  // Must stand before the call to bytes(), which joins the two pieces into one buffer.
  EXPECT_EQ(std::get<BytesPieces>(raw.payload).size(), 2u);
  EXPECT_EQ(raw.bytes(), (Bytes{'a', 'b', 'c', 'd', 'e'}));
  // After the join the same body comes out as a single piece of 2 + 3 = 5 bytes.
  const BytesPieces whole = raw.take_pieces();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole[0].data), whole[0].size), "abcde");

  // The cut falls inside the document, so neither piece would parse by itself.
  Invocation json = make_invocation_in_pieces("x", "application/json", BytesPieces{piece("{\"a\":"), piece("[1,2]}")}, {}, "main",
                                    true, nullptr);
  EXPECT_FALSE(json.has_bytes());
  EXPECT_EQ(*arg<Bytes>(json, "a"), (Bytes{1, 2}));
  // The closing brace is missing. Building still succeeds, with the error noted in the invocation,
  // and the argument read then fails.
  Invocation broken = make_invocation_in_pieces("x", "application/json", BytesPieces{piece("{\"a\"")}, {}, "main", true, nullptr);
  EXPECT_TRUE(broken.payload_error);
  EXPECT_FALSE(arg<int>(broken, "a"));
}

// The first answer wins and later ones are swallowed. A sink destroyed without an answer sends an
// error itself, so the caller is not left waiting.
TEST(ReplySink, SendsExactlyOnceAndAnswersADroppedInvocation) {
  std::vector<Response> got;
  {
    auto sink = std::make_shared<ReplySink>([&](Response r) { got.push_back(std::move(r)); });
    sink->ok(Json(1));
    sink->error("second");
  }
  // Checked after the block, so an extra reply from the destructor would be counted as well.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json_text, "1");
  got.clear();
  { auto sink = std::make_shared<ReplySink>([&](Response r) { got.push_back(std::move(r)); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Response::Kind::Error);
}

}  // namespace

namespace {

// A tab counts as acceptable and an empty value is returned as empty. A value with bytes outside
// ASCII gives nothing, just like an absent header, so the caller cannot tell these two apart.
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
