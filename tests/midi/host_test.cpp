/*
 * Sends the MIDI commands through an application's dispatcher and checks their JSON replies, their
 * error texts and the events they cause. A virtual backend stands in for the system's MIDI: a test
 * adds or removes endpoints there, feeds bytes in as a device would, makes the next operation
 * fail, and reads back what was sent. Endpoint ids come from the backend as numbers and travel
 * through the commands as text such as "cm-42". Each test builds its own application, so
 * connections and recorded events do not carry over.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "midi_app.h"

namespace morva::test {
namespace {

using midi::parse_endpoint_id;
using midiio::Direction;
using shell::Json;

TEST(ParseEndpointId, ReadsOnlyTheHostsForm) {
  // 4294967295 is the largest 32-bit value, so 4294967296 has to be refused and not wrapped round
  // to 0. One leading plus is accepted, as in "cm-+42"; a minus, a space or an upper-case prefix
  // is not.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"cm-0", 0u},           {"cm-42", 42u},  {"cm-+42", 42u}, {"cm-4294967295", 4294967295u},
      {"cm-", std::nullopt},  {"cm-+", std::nullopt},           {"cm--1", std::nullopt},
      {"cm-4294967296", std::nullopt},         {"cm-1 ", std::nullopt},
      {"CM-1", std::nullopt}, {"cm- 1", std::nullopt},          {"cm-99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_endpoint_id(text), want) << text;
  EXPECT_EQ(midi::describe_endpoint({0xFFFFFFFFu, ""}).dump(),
            R"({"id":"cm-4294967295","name":"","manufacturer":null,"product":null})");
}

TEST(MidiHost, WithoutAHostEveryCommandSaysSo) {
  MidiApp a(false);
  for (auto [command, args] : std::vector<std::pair<std::string, Json>>{
           {"midi_list", Json::object()},
           {"midi_request", Json::object()},
           {"midi_connect", {{"inputId", "cm-1"}}},
           {"midi_disconnect", {{"inputId", "cm-1"}}},
           {"midi_send", {{"outputId", "cm-1"}, {"bytes", {144, 1, 1}}}}})
    EXPECT_EQ(a.error(command, args), "MIDI host unavailable (init failed)") << command;
}

TEST(MidiHost, ListsBothDirections) {
  MidiApp a;
  // The reply is a pair of lists, inputs first and outputs second, and both are present even when
  // empty.
  EXPECT_EQ(a.call("midi_list").json_text, "[[],[]]");
  const auto in = a.io->add(Direction::Source, "XONE:K3", "port 0");
  const auto out = a.io->add(Direction::Destination, "XONE:K3", "port 0");
  // The listed name joins the two names given to add() with a colon: "XONE:K3" and "port 0" become
  // "XONE:K3:port 0".
  const std::string want = "[[{\"id\":\"" + cm(in) + "\",\"name\":\"XONE:K3:port 0\",\"manufacturer\":null,\"product\":null}],"
                           "[{\"id\":\"" + cm(out) + "\",\"name\":\"XONE:K3:port 0\",\"manufacturer\":null,\"product\":null}]]";
  EXPECT_EQ(a.call("midi_list").json_text, want);
  EXPECT_EQ(a.call("midi_request").json_text, want);
}

TEST(MidiHost, SetupNotificationsBecomeStateEvents) {
  MidiApp a;
  a.io->add(Direction::Source, "pad", "in");
  a.io->announce(midiio::SetupChange::Other);
  a.io->announce(midiio::SetupChange::Changed);
  auto states = a.events("midi://state");
  ASSERT_EQ(states.size(), 2u);  // added, changed; "other" announces nothing
  EXPECT_EQ(states[0].payload_json, R"({"reason":"hotplug"})");
}

TEST(MidiHost, ConnectDeliversAndDisconnectStops) {
  MidiApp a;
  const auto in = a.io->add(Direction::Source, "pad", "in");
  EXPECT_EQ(a.call("midi_connect", {{"inputId", cm(in)}}).json_text, "null");
  // Connecting a second time answers like the first but must not open the port again, or each
  // message would be delivered twice.
  EXPECT_EQ(a.call("midi_connect", {{"inputId", cm(in)}}).json_text, "null");
  EXPECT_EQ(a.io->open_inputs(), 1u);
  a.io->feed(in, {0x90, 52, 127});
  auto events = a.events("midi://event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, "{\"deviceId\":\"" + cm(in) + "\",\"bytes\":[144,52,127]}");

  // An id that was never connected is no error; the connected one goes.
  EXPECT_EQ(a.call("midi_disconnect", {{"inputId", "cm-7"}}).json_text, "null");
  EXPECT_EQ(a.call("midi_disconnect", {{"inputId", cm(in)}}).json_text, "null");
  EXPECT_EQ(a.io->open_inputs(), 0u);
  // With the input closed the backend has nobody to hand the bytes to, and feed() tells so by
  // answering false.
  EXPECT_FALSE(a.io->feed(in, {0x90, 52, 0}));
}

TEST(MidiHost, ConnectErrors) {
  MidiApp a;
  const auto in = a.io->add(Direction::Source, "pad", "in");
  const auto out = a.io->add(Direction::Destination, "pad", "out");
  EXPECT_EQ(a.error("midi_connect", {{"inputId", "CM-1"}}), "bad input id CM-1");
  EXPECT_EQ(a.error("midi_disconnect", {{"inputId", "cm-"}}), "bad input id cm-");
  // The id is well formed and its endpoint exists, but as a destination: inputs are looked up
  // among the sources alone.
  EXPECT_EQ(a.error("midi_connect", {{"inputId", cm(out)}}), "input " + cm(out) + " not found (hot-plugged out?)");
  a.io->refuse_next(midiio::VirtualHost::Operation::OpenInput, {midiio::ErrorKind::PortCreateFailed, -12, {}});
  EXPECT_EQ(a.error("midi_connect", {{"inputId", cm(in)}}), "input port create failed: -12");
  a.io->refuse_next(midiio::VirtualHost::Operation::OpenInput, {midiio::ErrorKind::ConnectFailed, -16, {}});
  EXPECT_EQ(a.error("midi_connect", {{"inputId", cm(in)}}), "connect " + cm(in) + ": -16");
  // A connect that failed at either stage must leave nothing half open behind it.
  EXPECT_EQ(a.io->open_inputs(), 0u);
  // The device went away: the command's own search fails.
  a.io->remove(Direction::Source, in);
  EXPECT_EQ(a.error("midi_connect", {{"inputId", cm(in)}}), "input " + cm(in) + " not found (hot-plugged out?)");
}

TEST(MidiHost, AVanishedInputStaysConnectedAndDeliversWhenBack) {
  MidiApp a;
  auto in = a.io->add(Direction::Source, "pad", "in");
  ASSERT_EQ(a.call("midi_connect", {{"inputId", cm(in)}}).json_text, "null");
  a.io->remove(Direction::Source, in);
  EXPECT_EQ(a.error("midi_connect", {{"inputId", cm(in)}}), "input " + cm(in) + " not found (hot-plugged out?)");
  // The same names get the same id back. The connection is remembered by id, so without this the
  // returned device would be a stranger to it.
  ASSERT_EQ(a.io->add(Direction::Source, "pad", "in"), in);
  EXPECT_EQ(a.call("midi_connect", {{"inputId", cm(in)}}).json_text, "null");
  // Still one: the repeated connect found the connection that outlived the device and opened no
  // second one.
  EXPECT_EQ(a.io->open_inputs(), 1u);
  EXPECT_TRUE(a.io->feed(in, {0xB0, 1, 2}));
  EXPECT_EQ(a.events("midi://event").size(), 1u);
}

TEST(MidiHost, AJobThatNeverRunsClosesTheChannel) {
  MidiApp a;
  const auto in = a.io->add(Direction::Source, "pad", "in");
  // From here on a job posted to the loop is never run. The commands must then answer with an
  // error, since waiting for the job's result would hang the page.
  a.rt->close_loop();
  EXPECT_EQ(a.error("midi_connect", {{"inputId", cm(in)}}), "receiving on a closed channel");
  EXPECT_EQ(a.error("midi_disconnect", {{"inputId", cm(in)}}), "receiving on a closed channel");
}

TEST(MidiHost, SysexIsGatheredPerInputAndAStaleOneGoesOnReconnect) {
  MidiApp a;
  const auto x = a.io->add(Direction::Source, "pad", "x");
  const auto y = a.io->add(Direction::Source, "pad", "y");
  a.call("midi_connect", {{"inputId", cm(x)}});
  a.call("midi_connect", {{"inputId", cm(y)}});
  a.io->feed(x, {0xF0, 1});
  // This whole message arrives while the one from x is half done. With one assembler for both
  // inputs its F0 would throw away x's beginning; with one each, y's message is delivered first
  // and x's is completed by the next feed.
  a.io->feed(y, {0xF0, 2, 0xF7});
  a.io->feed(x, {3, 0xF7});
  auto events = a.events("midi://event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload_json, "{\"deviceId\":\"" + cm(y) + "\",\"bytes\":[240,2,247]}");
  EXPECT_EQ(events[1].payload_json, "{\"deviceId\":\"" + cm(x) + "\",\"bytes\":[240,1,3,247]}");

  // Left unfinished on purpose. If the disconnect kept these two bytes, the tail fed after the
  // reconnect would complete them to 240, 5, 6, 247; the expected event holds the tail's own two
  // bytes instead.
  a.io->feed(x, {0xF0, 5});
  a.call("midi_disconnect", {{"inputId", cm(x)}});
  a.call("midi_connect", {{"inputId", cm(x)}});
  a.io->feed(x, {6, 0xF7});  // the old message's tail alone is no message
  EXPECT_EQ(a.events("midi://event").back().payload_json, "{\"deviceId\":\"" + cm(x) + "\",\"bytes\":[6,247]}");
}

TEST(MidiHost, SendChecksInThePartsOrder) {
  MidiApp a;
  const auto out = a.io->add(Direction::Destination, "pad", "out");
  const auto in = a.io->add(Direction::Source, "pad", "in");
  // An empty message is answered with success before the output id is looked at, which is why even
  // this id passes.
  EXPECT_EQ(a.call("midi_send", {{"outputId", "nonsense"}, {"bytes", Json::array()}}).json_text, "null");
  EXPECT_EQ(a.error("midi_send", {{"outputId", "cm-x"}, {"bytes", {1}}}), "bad output id cm-x");
  // An input's id has the right form but is not among the destinations, so the send fails at the
  // lookup and not at the parsing.
  EXPECT_EQ(a.error("midi_send", {{"outputId", cm(in)}, {"bytes", {0x90, 1, 1}}}),
            "output " + cm(in) + " not found (hot-plugged out?)");
  EXPECT_EQ(a.error("midi_send", {{"outputId", cm(out)}, {"bytes", {1, 256}}}),
            "invalid args `bytes` for command `midi_send`: invalid value: integer `256`, expected u8");
  // The refusal is used up by one send: the long message further down goes out through the same
  // port.
  a.io->refuse_next(midiio::VirtualHost::Operation::Send, {midiio::ErrorKind::SendFailed, -32, {}});
  EXPECT_EQ(a.error("midi_send", {{"outputId", cm(out)}, {"bytes", {0x90, 1, 1}}}), "send to " + cm(out) + ": -32");

  // These two differ by a single byte, on either side of the largest packet length of 65535.
  std::vector<int> longest(65535, 0x11), too_long(65536, 0x11);
  longest.front() = too_long.front() = 0xF0;
  longest.back() = too_long.back() = 0xF7;
  EXPECT_EQ(a.call("midi_send", {{"outputId", cm(out)}, {"bytes", longest}}).json_text, "null");
  EXPECT_EQ(a.error("midi_send", {{"outputId", cm(out)}, {"bytes", too_long}}),
            "message of 65536 bytes does not fit one packet (at most 65535)");
  // Only the 65535-byte message is recorded. The empty one, the refused one and those that failed
  // a check left nothing at the backend.
  const auto sent = a.io->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 65535u);
}

// Many LED sends started without waiting for one another leave in the order they were made.
TEST(MidiHost, SendsLeaveInCallOrder) {
  MidiApp a;
  const auto out = a.io->add(Direction::Destination, "pad", "out");
  std::vector<std::shared_ptr<std::promise<shell::Response>>> replies;
  for (int i = 0; i < 1000; ++i) {
    // Shared by the list and the reply callback, so the promise lives until both are done with it,
    // whichever comes last.
    auto p = std::make_shared<std::promise<shell::Response>>();
    replies.push_back(p);
    shell::Invocation inv;
    inv.command = "midi_send";
    inv.window_label = "main";
    // The last byte alternates between 0 and 127 with `i`, so two neighbours that changed places
    // would show up in the comparison below.
    inv.payload = shell::Json{{"outputId", cm(out)}, {"bytes", {0x90, 52, i % 2 ? 127 : 0}}};
    inv.reply = std::make_shared<shell::ReplySink>([p](shell::Response r) { p->set_value(std::move(r)); });
    a.app->handle(std::move(inv));
  }
  // Every reply is awaited before the record is read; until then some of the 1000 sends could
  // still be on their way.
  for (auto& p : replies) EXPECT_EQ(p->get_future().get().json_text, "null");
  const auto sent = a.io->sent();
  ASSERT_EQ(sent.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(sent[i].bytes[2], i % 2 ? 127 : 0) << i;
}

}  // namespace
}  // namespace morva::test
