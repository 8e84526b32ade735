// The ALSA sequencer's event coding, announcements and ids, which need no sequencer device.
#include "alsa_coding.h"

#include <gtest/gtest.h>

namespace midiio::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AlsaCoding, MessagesRoundTripThroughEvents) {
  const std::vector<std::pair<Bytes, snd_seq_event_type_t>> cases = {
      {{0x90, 0x40, 0x7F}, SND_SEQ_EVENT_NOTEON},   {{0x81, 0x40, 0x00}, SND_SEQ_EVENT_NOTEOFF},
      {{0xB3, 0x07, 0x64}, SND_SEQ_EVENT_CONTROLLER}, {{0xC0, 0x05}, SND_SEQ_EVENT_PGMCHANGE},
      {{0xE0, 0x00, 0x40}, SND_SEQ_EVENT_PITCHBEND}, {{0xD2, 0x33}, SND_SEQ_EVENT_CHANPRESS},
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, SND_SEQ_EVENT_SYSEX}, {{0xF8}, SND_SEQ_EVENT_CLOCK},
  };
  // One encoder and one decoder serve all the cases, so nothing that one message leaves behind may
  // change the next.
  AlsaCoder out, in;
  for (const auto& [bytes, type] : cases) {
    auto events = out.encode(bytes);
    // ASSERT, because `events[0]` is read next.
    ASSERT_EQ(events.size(), 1u) << int(bytes[0]);
    EXPECT_EQ(events[0].type, type) << int(bytes[0]);
    EXPECT_EQ(in.decode(events[0]), bytes) << int(bytes[0]);
  }
}

TEST(AlsaCoding, APackedSendBecomesOneEventPerMessage) {
  AlsaCoder out, in;
  auto events = out.encode(Bytes{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00});
  ASSERT_EQ(events.size(), 2u);
  // `in` has not seen the first event, so the second must decode by itself.
  EXPECT_EQ(in.decode(events[1]), (Bytes{0x80, 0x40, 0x00}));
  // Running status on the wire, whole messages to the page.
  events = out.encode(Bytes{0x90, 0x40, 0x7F, 0x41, 0x7F});
  // The bytes 0x41 0x7F have no status of their own and take 0x90 from the message before; the
  // decoded event has it written out.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(in.decode(events[1]), (Bytes{0x90, 0x41, 0x7F}));
  // A single data byte completes no message, so no event comes out.
  EXPECT_TRUE(out.encode(Bytes{0x40}).empty());
}

// Builds an announcement as the sequencer's system client sends it: the source is the announce
// port, and the address in the data names the client it is about.
snd_seq_event_t announce(snd_seq_event_type_t type, int client) {
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  ev.type = type;
  ev.source = {SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE};
  ev.data.addr = {static_cast<unsigned char>(client), 0};
  return ev;
}

TEST(AlsaCoding, AnnouncementsThatChangeTheLists) {
  // `own` stands for the host's own client, whose ports coming and going must not be reported as a
  // change.
  constexpr int own = 128, other = 20;
  const std::vector<std::tuple<snd_seq_event_type_t, int, std::optional<SetupChange>>> cases = {
      {SND_SEQ_EVENT_PORT_START, other, SetupChange::EndpointAdded},
      {SND_SEQ_EVENT_PORT_EXIT, other, SetupChange::EndpointRemoved},
      {SND_SEQ_EVENT_PORT_CHANGE, other, SetupChange::Changed},
      {SND_SEQ_EVENT_PORT_START, own, std::nullopt},
      {SND_SEQ_EVENT_PORT_EXIT, own, std::nullopt},
      {SND_SEQ_EVENT_CLIENT_START, other, std::nullopt},
      {SND_SEQ_EVENT_PORT_SUBSCRIBED, other, SetupChange::Other},
      {SND_SEQ_EVENT_NOTEON, other, std::nullopt},
  };
  for (const auto& [type, client, want] : cases) EXPECT_EQ(classify_announce(announce(type, client), own), want) << type;
  AlsaCoder in;
  // An announcement carries no MIDI, so the decoder must give no bytes for it.
  EXPECT_TRUE(in.decode(announce(SND_SEQ_EVENT_PORT_START, other)).empty());
}

TEST(AlsaCoding, IdsFollowNamesNotClientNumbers) {
  // Equal in client and port name, the two differ only in client number and order. The ids must
  // tell them apart and yet stay the same under new numbers, so the order among ports of the same
  // name has to decide.
  const std::vector<AlsaPort> first = {{20, 0, "XONE:K3", "XONE:K3 MIDI 1"}, {24, 0, "XONE:K3", "XONE:K3 MIDI 1"}};
  // The same two devices plugged in again, under new client numbers.
  const std::vector<AlsaPort> again = {{28, 0, "XONE:K3", "XONE:K3 MIDI 1"}, {32, 0, "XONE:K3", "XONE:K3 MIDI 1"}};
  const auto ids = alsa_ids(first, Direction::Source);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(alsa_ids(again, Direction::Source), ids);
  // The direction is part of the id: one port has different ids as source and as destination.
  EXPECT_NE(alsa_ids(first, Direction::Destination)[0], ids[0]);
}

}  // namespace
}  // namespace midiio::detail
