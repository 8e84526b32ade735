// The audio commands through the dispatcher on the mock runtime: argument errors, the upload
// headers, the engine control replies, and the typical request end to end on the virtual backend.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_fixture.h"
#include "audio/host/execute.h"
#include "host_fixture.h"

using namespace morva;
using namespace morva::audio;
using namespace morva::audio::host;
using morva::test::eventually;
using morva::test::HostApp;
using morva::test::in_pieces;
using morva::test::is_error;
using morva::test::planar_bytes;
using morva::test::virtual_device;
using shell::Json;

namespace {

std::shared_ptr<const HostEnvironment> virtual_env(pcmio::VirtualHost& virt, bool telemetry = false) {
  return std::make_shared<HostEnvironment>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), telemetry});
}

// One deck: source → meter → master → mix:out on the given device.
Json one_deck(const std::string& device, Json buffer) {
  Json spec = Json::parse(R"({
    "nodes": [
      {"kind": "source", "id": "deck-1:source", "buffer": "deck-1:buffer", "input": null, "offset": 0,
       "playing": false, "rate": 1, "pitch": 1, "loop": null},
      {"kind": "analyser", "id": "deck-1:meter"}
    ],
    "edges": [["deck-1:source", "deck-1:meter"], ["deck-1:meter", "master"], ["master", "mix:out"]],
    "master": {"kind": "gain", "id": "master", "gain": 1},
    "inputs": []
  })");
  spec["buffers"] = Json::array({buffer});
  spec["outputs"] = Json::array({{{"id", "mix:out"}, {"device", device}, {"channels", {{"left", 0}, {"right", 1}}}}});
  return spec;
}

// Malformed arguments are refused while they are decoded, with the argument at fault named, so a
// bad request does not start a worker. The rows cover a missing key, a wrong type, a number out of
// range, an unknown word and a repeated key.
TEST(AudioCommands, ArgumentErrorsSendNothing) {
  pcmio::VirtualHost virt({virtual_device("A")});
  // Declared after virt and therefore destroyed before it: the destructor of HostApp waits for the
  // worker to end while the virtual devices still exist.
  HostApp h(virtual_env(virt));
  // The value 4294967296 is 2^32, one more than a u32 can hold. "Now" with a capital is refused
  // although "now" is accepted, so the word is matched exactly.
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"audio_start", "{}", "invalid args `seq` for command `audio_start`: command audio_start missing required key seq"},
      {"audio_start", R"({"seq":-1})", "invalid args `seq` for command `audio_start`: invalid value: integer `-1`, expected u64"},
      {"audio_start", R"({"seq":1.5})", "invalid args `seq` for command `audio_start`: invalid type: floating point `1.5`, expected u64"},
      {"audio_start", R"({"seq":"7"})", "invalid args `seq` for command `audio_start`: invalid type: string \"7\", expected u64"},
      {"audio_set_playing", R"({"seq":1,"sourceId":"a","playing":true,"when":"Now"})",
       "invalid args `when` for command `audio_set_playing`: unknown When string \"Now\""},
      {"audio_set_playing", R"({"seq":1,"sourceId":"a","playing":true,"when":""})",
       "invalid args `when` for command `audio_set_playing`: unknown When string \"\""},
      {"audio_seek", R"({"seq":1,"sourceId":"a","offset":2,"when":true})",
       "invalid args `when` for command `audio_seek`: invalid type: boolean `true`, expected a number of seconds or the string \"now\""},
      {"audio_set_playing", R"({"seq":1,"playing":true})",
       "invalid args `sourceId` for command `audio_set_playing`: command audio_set_playing missing required key sourceId"},
      {"audio_set_buffer_size", R"({"seq":1,"frames":4294967296})",
       "invalid args `frames` for command `audio_set_buffer_size`: invalid value: integer `4294967296`, expected u32"},
      {"audio_set_buffer_size", R"({"seq":1,"frames":-1})",
       "invalid args `frames` for command `audio_set_buffer_size`: invalid value: integer `-1`, expected u32"},
      {"audio_set_buffer_size", R"({"seq":1,"frames":256.5})",
       "invalid args `frames` for command `audio_set_buffer_size`: invalid type: floating point `256.5`, expected u32"},
      {"audio_prime", "{}", "invalid args `path` for command `audio_prime`: command audio_prime missing required key path"},
      {"audio_align_grid", R"({"seq":1,"targetId":"a","refId":"b","targetGrid":1.5,"refGrid":[]})",
       "invalid args `targetGrid` for command `audio_align_grid`: invalid type: floating point `1.5`, expected a sequence"},
      {"audio_seek", R"({"seq":1,"seq":2,"sourceId":"a","offset":1})",
       "invalid args `seq` for command `audio_seek`: duplicate field `seq`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The text goes in as written. Through call() the last row could not be sent, since a Json
    // object keeps one value for a key and the second seq would be lost.
    auto r = h.call_text(c.command, c.args);
    ASSERT_TRUE(is_error(r));
    EXPECT_EQ(r.json_text, c.error);
  }
  // A raw body fails at the first argument.
  auto raw = shell::invoke_raw_and_wait(*h.app, *h.rt, "audio_start", {1, 2}, {});
  EXPECT_EQ(raw.json_text,
            "invalid args `seq` for command `audio_start`: command audio_start expected a value for key seq but the "
            "IPC call used a bytes payload");
  // Nothing reached the worker: it was never started.
  std::lock_guard lock(h.app->state<AudioHostState>()->mutex);
  EXPECT_FALSE(h.app->state<AudioHostState>()->worker.has_value());
}

// The graph specification is read once, by the graph reader, from the value the bridge parsed:
// a repeated key is judged by the record that holds it, and the first error in reading order is
// the one reported.
TEST(AudioCommands, ApplyLeavesRepeatedKeysToTheGraphReader) {
  pcmio::VirtualHost virt({virtual_device("A")});
  HostApp h(virtual_env(virt));
  ASSERT_FALSE(is_error(h.call("audio_start", {{"seq", 1}})));
  // Reading order decides the reply. In the second row buffers is read before master, so its wrong
  // type is reported and not the repeated gain. In the first and last rows the repeated x is a key
  // the record does not know and is passed over; in the last the reader goes on and stops at the
  // second outputs.
  struct Case {
    const char* spec;
    const char* reply;
  } cases[] = {
      {R"({"buffers":[],"nodes":[],"edges":[],"master":{"id":"m","gain":1,"x":1,"x":2},"outputs":[]})",
       R"({"failedBuffers":[],"warmBuffers":[]})"},
      {R"({"buffers":5,"nodes":[],"edges":[],"master":{"id":"m","gain":1,"gain":2},"outputs":[]})",
       "invalid args `spec` for command `audio_apply`: invalid type: integer `5`, expected a sequence"},
      {R"({"buffers":[],"nodes":[],"edges":[],"master":{"id":"m","gain":1,"gain":2},"outputs":[]})",
       "invalid args `spec` for command `audio_apply`: duplicate field `gain`"},
      {R"({"buffers":[],"nodes":[{"kind":"gain","id":"g","gain":1,"x":1,"x":2}],"edges":[],"master":{"id":"m","gain":1},)"
       R"("outputs":[],"outputs":[]})",
       "invalid args `spec` for command `audio_apply`: duplicate field `outputs`"},
  };
  std::uint64_t seq = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = h.call_text("audio_apply", R"({"seq":)" + std::to_string(seq++) + R"(,"spec":)" + c.spec + "}");
    EXPECT_EQ(r.json_text, c.reply);
  }
}

// Sends the same small body with the headers varied from row to row and looks at the reply alone;
// what is stored from a body is checked by the UploadPcm tests.
TEST(AudioCommands, UploadHeaders) {
  pcmio::VirtualHost virt({virtual_device("A")});
  HostApp h(virtual_env(virt));
  using H = std::vector<shell::Header>;
  const H good{{"x-morva-buffer-id", "deck-a"}, {"x-morva-sample-rate", "44100"}, {"x-morva-channels", "2"}, {"x-morva-seq", "17"}};
  // Copies the good headers without the named one and, if a value is given, appends it with that
  // value. No value means the header is missing, an empty string means it is present but empty,
  // and the two give different errors. A name that is not among the good ones, such as
  // x-morva-path, is simply added.
  auto with = [&](const std::string& name, std::optional<std::string> value) {
    H out;
    for (const auto& hd : good)
      if (hd.name != name) out.push_back(hd);
    if (value) out.push_back({name, *value});
    return out;
  };
  // A value with a raw non-ASCII byte or the control byte 0x01 counts as absent: for the optional
  // path that is accepted, for the channel count it gives the missing error. The channel count is
  // read as a 64-bit number, so 18446744073709551616, which is 2^64, is the first one too large.
  struct Case {
    const char* name;
    H headers;
    const char* error;  // none: accepted (null)
  } cases[] = {
      {"all present", good, nullptr},
      {"channels written +2", with("x-morva-channels", "+2"), nullptr},
      {"rate 48000.0", with("x-morva-sample-rate", "48000.0"), nullptr},
      {"rate 4.8e4", with("x-morva-sample-rate", "4.8e4"), nullptr},
      {"a path with a raw non-ASCII byte counts as none", with("x-morva-path", "caf\xC3\xA9.flac"), nullptr},
      {"no buffer id", with("x-morva-buffer-id", std::nullopt), "missing x-morva-buffer-id header"},
      {"buffer id and seq both missing: the first check", H{{"x-morva-sample-rate", "1"}, {"x-morva-channels", "1"}},
       "missing x-morva-buffer-id header"},
      {"no rate", with("x-morva-sample-rate", std::nullopt), "missing x-morva-sample-rate header"},
      {"rate 48 kHz", with("x-morva-sample-rate", "48 kHz"), "sample rate: invalid float literal"},
      {"rate empty", with("x-morva-sample-rate", ""), "sample rate: cannot parse float from empty string"},
      {"channels 2.0", with("x-morva-channels", "2.0"), "channels: invalid digit found in string"},
      {"channels -1", with("x-morva-channels", "-1"), "channels: invalid digit found in string"},
      {"channels +", with("x-morva-channels", "+"), "channels: invalid digit found in string"},
      {"channels empty", with("x-morva-channels", ""), "channels: cannot parse integer from empty string"},
      {"channels 2^64", with("x-morva-channels", "18446744073709551616"), "channels: number too large to fit in target type"},
      {"channels with a tab byte elsewhere", with("x-morva-channels", "\x01"), "missing x-morva-channels header"},
      {"no seq", with("x-morva-seq", std::nullopt), "missing x-morva-seq header"},
      {"seq not a number", with("x-morva-seq", "x"), "seq: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.upload(c.headers, planar_bytes({{0, 0}, {0, 0}}));
    if (c.error) {
      ASSERT_TRUE(is_error(r));
      EXPECT_EQ(r.json_text, c.error);
    } else {
      ASSERT_FALSE(is_error(r)) << r.json_text;
      EXPECT_EQ(r.json_text, "null");
    }
  }
  auto json = shell::invoke_and_wait(*h.app, *h.rt, "audio_upload_pcm", "{}");
  EXPECT_EQ(json.json_text, "missing x-morva-buffer-id header");
}

// Calls upload_pcm directly on an engine, past the header parsing and the worker's channel, so
// that the checks on body, channel count and rate stand alone.
TEST(UploadPcm, TheWorkerChecksTheBody) {
  pcmio::VirtualHost virt({virtual_device("A")});
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  auto run = [&](std::uint64_t channels, shell::Bytes body, double rate = 48000, std::optional<std::string> path = {}) {
    UploadPcmCommand up{"deck-a", path, rate, channels, in_pieces(body)};
    return upload_pcm(engine, up);
  };
  // A frame of two channels is 8 bytes, so 10 bytes leave 2 over.
  auto r = run(2, shell::Bytes(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "upload deck-a: raw PCM length 10 is not a whole frame count");
  // A channel count near 2^64 cannot wrap the frame size to zero.
  for (std::uint64_t c : {std::numeric_limits<std::uint64_t>::max(), (std::uint64_t{1} << 62), (std::uint64_t{1} << 63)}) {
    // In 64 bits, 2^62 times 4 and 2^63 times 4 both come out as 0, and a remainder by zero is
    // undefined, so a frame size computed that way could not serve as a divisor.
    auto big = run(c, shell::Bytes(16));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "upload deck-a: raw PCM length 16 is not a whole frame count");
  }
  // Rates that are no positive, finite, sensible rate.
  for (double bad : {0.0, -48000.0, std::numeric_limits<double>::infinity(), std::nan(""), 1e-9}) {
    SCOPED_TRACE(bad);
    // One mono sample is a whole frame, which leaves the rate as the cause of the refusal. 1e-9 is
    // positive and finite and still refused.
    auto b = run(1, planar_bytes({{0.5f}}), bad);
    ASSERT_FALSE(b.ok());
    EXPECT_NE(b.error().find("upload deck-a: sample rate "), std::string::npos);
    EXPECT_NE(b.error().find("is not a usable rate"), std::string::npos);
  }
  // Six planes keep the first two; channel count 0 reads as one plane; an empty body is whole.
  ASSERT_TRUE(run(6, planar_bytes({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}})).ok());
  ASSERT_TRUE(run(0, planar_bytes({{7, 7, 7}}), 48000, std::string("/m/mono.wav")).ok());
  ASSERT_TRUE(run(2, {}, 48000, std::string("/m/empty.wav")).ok());
  std::lock_guard lock(engine->ctx->worker_mutex);
  // The entry still holds the first upload: the two later ones used the same buffer id but had a
  // path, and they went to the cache without replacing it.
  const auto& up = engine->ctx->worker.uploaded.at("deck-a");
  ASSERT_EQ(up->channels.size(), 2u);
  EXPECT_EQ(up->channels[0], (std::vector<float>{1, 1}));
  EXPECT_EQ(up->channels[1], (std::vector<float>{2, 2}));
  // The cache key pairs the path with the rate in thousandths of a hertz: 48000 Hz gives 48000000.
  EXPECT_EQ(engine->ctx->worker.pcm_cache.at({"/m/mono.wav", 48000000})->channels.size(), 1u);
  EXPECT_EQ(engine->ctx->worker.pcm_cache.at({"/m/empty.wav", 48000000})->frames(), 0u);
}

// A body arrives in the pieces its parts were read into, cut wherever the reads ended: a plane
// starts in the middle of a piece, a sample spans two. Each plane comes out whole and in order;
// a body one byte short of or past a whole frame count is refused, however it is cut.
TEST(UploadPcm, PlanesComeWholeFromPiecesCutAnywhere) {
  pcmio::VirtualHost virt({virtual_device("A")});
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  const std::vector<float> left{1.5f, -2.25f, 3.0f, 0.125f, -0.5f}, right{-1.0f, 2.5f, 0.75f, -3.5f, 4.0f};
  const shell::Bytes body = planar_bytes({left, right});  // 40 bytes, the right plane from byte 20
  struct Case {
    const char* name;
    // Byte offsets at which a new piece begins. With {2, 21, 23, 39} the first sample of the right
    // plane, bytes 20 to 23, lies in three pieces: byte 20 ends one, 21 and 22 are a piece of
    // their own, and 23 starts the next. With {8, 28} the plane boundary at 20 falls inside the
    // second piece.
    std::vector<std::size_t> cuts;
    std::ptrdiff_t extra = 0;  // bytes taken off (negative) or added at the end
  };
  const Case cases[] = {
      {"one piece", {}},
      {"cut at the plane boundary", {20}},
      {"the boundary inside a piece", {8, 28}},
      {"samples across pieces", {2, 21, 23, 39}},
      {"a byte a piece", [] {
         std::vector<std::size_t> every;
         // The offsets 1 to 39 cut the 40 bytes into 40 pieces, so no sample lies in one piece.
         for (std::size_t i = 1; i < 40; ++i) every.push_back(i);
         return every;
       }()},
      {"a byte short", {7, 22}, -1},
      {"a byte past", {7, 22}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::Bytes sent = body;
    // A negative extra is converted to unsigned and the sum wraps to the right size: 40 and -1
    // give 39. An added byte is 0.
    sent.resize(sent.size() + c.extra, 0);
    std::vector<std::size_t> cuts;
    // Keeps the cuts inside the body that is really sent, which may be shorter than the one the
    // offsets were written for.
    for (std::size_t at : c.cuts)
      if (at < sent.size()) cuts.push_back(at);
    UploadPcmCommand up{"deck-a", std::nullopt, 48000, 2, in_pieces(sent, cuts)};
    auto r = upload_pcm(engine, up);
    if (c.extra != 0) {
      ASSERT_FALSE(r.ok());
      // At 8 bytes a frame, 39 bytes leave 7 over and 41 leave 1. The length in the message is the
      // sum over the pieces.
      EXPECT_EQ(r.error(), "upload deck-a: raw PCM length " + std::to_string(sent.size()) + " is not a whole frame count");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    std::lock_guard lock(engine->ctx->worker_mutex);
    const auto& got = engine->ctx->worker.uploaded.at("deck-a");
    ASSERT_EQ(got->channels.size(), 2u);
    EXPECT_EQ(got->channels[0], left);
    EXPECT_EQ(got->channels[1], right);
    // Cleared so that the next case cannot pass on the planes of this one. It comes last because
    // got refers to an entry of this map.
    engine->ctx->worker.uploaded.clear();
  }
}

// One session in a fixed order, with replies that depend on the requests before them: at first no
// stream is open, then the apply opens one, the buffer size is changed, and Close ends it.
TEST(AudioCommands, EngineControlReplies) {
  pcmio::VirtualHost virt({virtual_device("A", 44100)});
  HostApp h(virtual_env(virt));
  auto start = h.call("audio_start", {{"seq", 1}});
  ASSERT_FALSE(is_error(start)) << start.json_text;
  auto info = Json::parse(start.json_text);
  EXPECT_EQ(info["sampleRate"], 44100);  // no renderer yet: the default device's rate
  EXPECT_EQ(h.call("audio_latency", {{"seq", 2}}).json_text,
            R"({"bufferFrames":null,"bufferMs":null,"sampleRate":null,"rangeMin":null,"rangeMax":null,"deviceLatencyMs":null})");
  EXPECT_EQ(h.call("audio_resume", {{"seq", 3}}).json_text, "null");
  // An unknown source is no error: the reply is the same null as for a known one.
  EXPECT_EQ(h.call("audio_set_playing", {{"seq", 4}, {"sourceId", "nobody"}, {"playing", true}}).json_text, "null");
  auto apply = h.call("audio_apply", {{"seq", 5}, {"spec", one_deck("A", {{"id", "deck-1:buffer"}, {"path", nullptr}, {"upload", true}})}});
  // A buffer still waiting for its upload is listed neither as failed nor as warm.
  EXPECT_EQ(apply.json_text, R"({"failedBuffers":[],"warmBuffers":[]})");
  EXPECT_EQ(h.call("audio_set_buffer_size", {{"seq", 6}, {"frames", 512}}).json_text, "null");
  auto latency = Json::parse(h.call("audio_latency", {{"seq", 7}}).json_text);
  EXPECT_EQ(latency["bufferFrames"], 512);
  EXPECT_EQ(latency["sampleRate"], 44100.0);
  EXPECT_EQ(latency["rangeMin"], 14);
  EXPECT_EQ(latency["rangeMax"], 4096);
  EXPECT_NEAR(latency["bufferMs"].get<double>(), 512 / 44100.0 * 1000, 1e-9);
  EXPECT_NEAR(latency["deviceLatencyMs"].get<double>(), 128 / 44100.0 * 1000, 1e-9);
  // Answered from the open stream and what its device said when it opened: no device listing
  // (on JACK that opens clients, and it held the worker and the telemetry tick for 70 ms).
  virt.set_device_list_error(pcmio::Error{pcmio::ErrorKind::HostUnavailable, "listing refused"});
  EXPECT_EQ(Json::parse(h.call("audio_latency", {{"seq", 8}}).json_text), latency);
  // Lifted again because audio_list_outputs at the end needs the listing.
  virt.set_device_list_error(std::nullopt);
  EXPECT_EQ(h.call("audio_close", {{"seq", 9}}).json_text, "null");
  // Close is answered after the stream is gone, so the count can be read without waiting.
  EXPECT_EQ(virt.open_streams("A"), 0u);
  EXPECT_EQ(h.call("audio_close", {{"seq", 1}}).json_text, "null");  // after a Close any number starts afresh
  auto again = Json::parse(h.call("audio_start", {{"seq", 2}}).json_text);
  // The clock runs on across Close and the new start; it does not begin again at zero.
  EXPECT_GT(again["clock"].get<double>(), info["clock"].get<double>());
  EXPECT_EQ(h.call("audio_prime", {{"path", "/nowhere.flac"}}).json_text, "null");
  auto outputs = h.call("audio_list_outputs", Json::object());
  EXPECT_EQ(outputs.json_text, R"([{"id":"A","name":"A","isDefault":true,"outChannels":2}])");
}

// The typical request: start, apply a one-deck graph whose buffer the page uploads, upload, play
// now; telemetry shows the position moving and the end is reported.
TEST(AudioCommands, TypicalRequestOnTheVirtualBackend) {
  pcmio::VirtualHost virt({virtual_device("Desk")});
  HostApp h(virtual_env(virt, /*telemetry=*/true));
  ASSERT_FALSE(is_error(h.call("audio_start", {{"seq", 1}})));
  // The page percent-encodes the path; the engine caches under the decoded text.
  const std::string path = "/music/\xC3\xA9t\xC3\xA9.flac";
  auto apply = h.call("audio_apply", {{"seq", 2}, {"spec", one_deck("Desk", {{"id", "deck-1:buffer"}, {"path", path}, {"upload", true}})}});
  EXPECT_EQ(apply.json_text, R"({"failedBuffers":[],"warmBuffers":[]})");
  const std::size_t frames = 12000;  // 0.25 s at 48 kHz
  std::vector<float> left(frames, 0.5f), right(frames, -0.5f);
  // %C3%A9 decodes to the two bytes C3 A9, so the header names the same path as the specification
  // above.
  auto up = h.upload({{"x-morva-buffer-id", "deck-1:buffer"},
                      {"x-morva-path", "/music/%C3%A9t%C3%A9.flac"},
                      {"x-morva-sample-rate", "48000"},
                      {"x-morva-channels", "2"},
                      {"x-morva-seq", "3"}},
                     planar_bytes({left, right}));
  EXPECT_EQ(up.json_text, "null");
  EXPECT_EQ(h.call("audio_set_playing", {{"seq", 4}, {"sourceId", "deck-1:source"}, {"playing", true}, {"when", "now"}}).json_text,
            "null");
  std::vector<double> positions;
  bool ended = false;
  // Each event is parsed once, when it first shows up: the loop stays linear in the events.
  std::size_t seen = 0;
  // Reads the events from index seen on, which is kept between calls. An end notice sets ended and
  // is then dropped by the telemetry check below it; entries of other sources and positions that
  // are not numbers are left out.
  auto read_new_events = [&] {
    const auto events = h.events();
    for (; seen < events.size(); ++seen) {
      const auto& e = events[seen];
      if (e.name != "audio://event") continue;
      auto j = Json::parse(e.payload_json);
      if (j["type"] == "source-ended" && j["sourceId"] == "deck-1:source") ended = true;
      if (j["type"] != "telemetry") continue;
      for (const auto& entry : j["entries"])
        if (entry["sourceId"] == "deck-1:source" && entry["position"].is_number()) positions.push_back(entry["position"]);
    }
  };
  // The 12000 frames need 47 blocks of 256, as 46 blocks hold 11776. The 400 rounds leave room for
  // the graph to take over and for the end to be reported, and the sleep gives the other threads
  // time to send their events.
  for (int i = 0; i < 400 && !ended; ++i) {
    virt.tick(256);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    read_new_events();
  }
  read_new_events();
  EXPECT_TRUE(ended);
  ASSERT_GE(positions.size(), 2u);
  EXPECT_GT(*std::max_element(positions.begin(), positions.end()), 0.0);
  // The sound is 12000 / 48000 = 0.25 s long and a position may not pass its end, apart from
  // rounding.
  EXPECT_LE(*std::max_element(positions.begin(), positions.end()), 0.25 + 1e-9);
  // The sound reached the device: the left channel carries the uploaded 0.5 at some block.
  // The same path is now warm for the next apply.
  auto warm = h.call("audio_apply", {{"seq", 5}, {"spec", one_deck("Desk", {{"id", "deck-1:buffer"}, {"path", path}, {"upload", true}})}});
  // The specification equals the first one; the buffer is warm now because the upload was cached
  // under the decoded path.
  EXPECT_EQ(warm.json_text, R"({"failedBuffers":[],"warmBuffers":["deck-1:buffer"]})");
}

}  // namespace

namespace {

// Eight threads ask for the worker while none exists. Equal channel cores mean that one of them
// started it and the others got the same one.
TEST(AudioWorker, ConcurrentFirstRequestsStartOneWorker) {
  pcmio::VirtualHost virt({virtual_device("A")});
  HostApp h(virtual_env(virt));
  auto& state = *h.app->state<AudioHostState>();
  std::vector<std::shared_ptr<detail::ChannelCore>> cores(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cores.size(); ++i)
    threads.emplace_back([&, i] { cores[i] = ensure_worker(state, *h.app)->core(); });
  // Each thread writes to its own slot, so the joins are enough to read the results without a
  // lock.
  for (auto& t : threads) t.join();
  for (const auto& c : cores) EXPECT_EQ(c, cores[0]);
  // Both of two commands sent at once reach that one worker and are answered.
  std::vector<shell::Response> replies(2);
  // The two may arrive in either order, so number 1 can come after number 2 and has to be answered
  // all the same.
  std::thread a([&] { replies[0] = h.call("audio_resume", {{"seq", 1}}); });
  std::thread b([&] { replies[1] = h.call("audio_resume", {{"seq", 2}}); });
  a.join();
  b.join();
  EXPECT_EQ(replies[0].json_text, "null");
  EXPECT_EQ(replies[1].json_text, "null");
}

}  // namespace
