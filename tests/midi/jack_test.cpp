// The MIDI host over the system's MIDI against a JACK dummy server of the test's own (no ALSA
// sequencer here), with an RtMidi client as the controller.
#include <gtest/gtest.h>

#include "jackd_fixture.h"
#include "midi_app.h"
#include "rtmidi_peer.h"

namespace morva::test {
namespace {

using shell::Json;

std::string id_named(MidiApp& a, int direction, const std::string& name) {
  auto lists = Json::parse(a.call("midi_list").json_text);
  for (auto& e : lists[direction])
    if (e["name"] == name) return e["id"];
  return {};
}

TEST(MidiHostOnJack, EventsStatesAndLedsThroughTheCommands) {
  if (!OwnJackd::available()) GTEST_SKIP() << "jackd is not installed";
  OwnJackd server;
  ASSERT_TRUE(server.start());
  auto a = MidiApp::system();
  auto peer = std::make_unique<RtMidiPeer>();
  const auto in = id_named(*a, 0, "peer:out"), out = id_named(*a, 1, "peer-in:in");
  ASSERT_FALSE(in.empty());
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(a->call("midi_connect", {{"inputId", in}}).json_text, "null");

  // A loaded machine may make the server lose a cycle's events: play again until one crosses.
  std::vector<shell::RecordedEvent> events;
  for (int i = 0; i < 20 && events.empty(); ++i) {
    peer->play({0x90, 52, 127});
    events = a->wait_events("midi://event", 1, std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].payload_json, "{\"deviceId\":\"" + in + "\",\"bytes\":[144,52,127]}");

  std::vector<std::vector<unsigned char>> leds;
  for (int i = 0; i < 20 && leds.empty(); ++i) {
    ASSERT_EQ(a->call("midi_send", {{"outputId", out}, {"bytes", {0x90, 52, 127}}}).json_text, "null");
    leds = peer->wait_for(1, std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(leds.empty());
  EXPECT_EQ(leds[0], (std::vector<unsigned char>{0x90, 52, 127}));

  // The controller's program quits and comes back: the page hears of both, the ids stay, and the
  // input delivers again without a new connect.
  const auto states = a->events("midi://state").size();
  peer.reset();
  EXPECT_GT(a->wait_events("midi://state", states + 1).size(), states);
  EXPECT_EQ(a->error("midi_connect", {{"inputId", "cm-1"}}), "input cm-1 not found (hot-plugged out?)");
  peer = std::make_unique<RtMidiPeer>();
  EXPECT_EQ(id_named(*a, 0, "peer:out"), in);
  const auto delivered = a->events("midi://event").size();
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    peer->play({0x80, 52, 0});
    arrived = a->wait_events("midi://event", delivered + 1, std::chrono::milliseconds(50)).size() > delivered;
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(a->call("midi_disconnect", {{"inputId", in}}).json_text, "null");
}

}  // namespace
}  // namespace morva::test
