/*
 * Drives a PacketAssembler with short packet sequences and compares the messages it delivers, and
 * whether it reported a loss, with what a table expects. A helper feeds each sequence in order to
 * a fresh assembler, because an unfinished sysex is carried from one packet to the next and would
 * leak into the following case. A second test builds very long sysex messages to pin the length
 * limit.
 */
#include "midi/host/assembler.h"

#include <gtest/gtest.h>

namespace morva::midi {
namespace {

using Packets = std::vector<Message>;

struct Case {
  const char* name;
  Packets packets;
  Packets delivered;
  bool dropped;
};

std::pair<Packets, bool> run(const Packets& packets) {
  PacketAssembler a;
  Packets out;
  bool dropped = false;
  // `|=` evaluates the call each time, so packets after a drop still reach the assembler; one drop
  // anywhere marks the whole run.
  for (const auto& p : packets) dropped |= a.feed(p, out);
  return {out, dropped};
}

TEST(PacketAssembler, GathersSplitsAndDrops) {
  const std::vector<Case> cases = {
      {"sysex over three packets", {{0xF0, 1, 2}, {3, 4}, {5, 0xF7}}, {{0xF0, 1, 2, 3, 4, 5, 0xF7}}, false},
      {"two messages in one packet stay together", {{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}},
       {{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}}, false},
      {"F0 while unfinished starts afresh", {{0xF0, 1, 2}, {0xF0, 9, 0xF7}}, {{0xF0, 9, 0xF7}}, true},
      {"whole sysex in one packet", {{0xF0, 1, 0xF7}}, {{0xF0, 1, 0xF7}}, false},
      {"empty packet", {{}}, {}, false},
      {"clock inside a sysex is delivered alone", {{0xF0, 1}, {0xF8}, {2, 0xF7}}, {{0xF8}, {0xF0, 1, 2, 0xF7}}, false},
      {"real-time inside a note", {{0x90, 0x40, 0xFE, 0x7F}}, {{0xFE}, {0x90, 0x40, 0x7F}}, false},
      {"a note ends a truncated sysex", {{0xF0, 1, 2}, {0x90, 52, 127}, {0x80, 52, 0}},
       {{0x90, 52, 127}, {0x80, 52, 0}}, true},
      {"system common ends it too", {{0xF0, 1}, {0xF2, 0, 0}}, {{0xF2, 0, 0}}, true},
      {"F7 in the middle ends the message; the rest follows", {{0xF0, 1, 0xF7, 0xB0, 7, 1}},
       {{0xF0, 1, 0xF7}, {0xB0, 7, 1}}, false},
      {"a note before a sysex in one packet", {{0x90, 1, 2, 0xF0, 3, 0xF7}}, {{0x90, 1, 2}, {0xF0, 3, 0xF7}}, false},
  };
  for (const auto& c : cases) {
    auto [out, dropped] = run(c.packets);
    EXPECT_EQ(out, c.delivered) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

// `total` has to be at least 2, or the first and last byte would be the same one. The filler 0x11
// is below 0x80, so it is data and cannot end the message early.
Message sysex_of(std::size_t total) {
  Message m(total, 0x11);
  m.front() = 0xF0;
  m.back() = 0xF7;
  return m;
}

TEST(PacketAssembler, BoundedAt65535Bytes) {
  auto [longest, kept] = run({sysex_of(65535)});
  ASSERT_EQ(longest.size(), 1u);
  EXPECT_EQ(longest[0].size(), 65535u);
  EXPECT_FALSE(kept);

  // One byte more is dropped whole, and the note behind it still arrives.
  auto m = sysex_of(65536);
  // The split gives packets of 40000 and 25536 bytes: each is within the limit alone, and their
  // sum of 65536 is not.
  auto [out, dropped] = run({Message(m.begin(), m.begin() + 40000), Message(m.begin() + 40000, m.end()), {0x90, 1, 2}});
  EXPECT_EQ(out, Packets({{0x90, 1, 2}}));
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace morva::midi
