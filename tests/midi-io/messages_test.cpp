// A packet's messages as a backend that takes one message per event sends them.
#include "messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace midiio::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> messages_of(const Bytes& packet) {
  std::vector<Bytes> out;
  for_each_message(packet, [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
  return out;
}

TEST(PacketMessages, EachMessageOfAPacketGoesAlone) {
  const std::vector<std::pair<Bytes, std::vector<Bytes>>> cases = {
      {{0x90, 52, 127}, {{0x90, 52, 127}}},
      {{0x90, 52, 127, 0x80, 52, 0, 0xB0, 4, 9}, {{0x90, 52, 127}, {0x80, 52, 0}, {0xB0, 4, 9}}},
      // Running status, on a three-byte and a two-byte message.
      {{0xB0, 4, 1, 4, 2, 5, 3}, {{0xB0, 4, 1}, {0xB0, 4, 2}, {0xB0, 5, 3}}},
      {{0xC1, 5, 6}, {{0xC1, 5}, {0xC1, 6}}},
      // A system-exclusive message between others, and an unfinished one cut by a status byte.
      {{0x90, 1, 2, 0xF0, 0x7D, 1, 2, 0xF7, 0x80, 1, 0}, {{0x90, 1, 2}, {0xF0, 0x7D, 1, 2, 0xF7}, {0x80, 1, 0}}},
      {{0xF0, 0x7D, 1, 0x90, 1, 2}, {{0xF0, 0x7D, 1}, {0x90, 1, 2}}},
      // Real-time bytes alone, also between a message's bytes; system common ends running status.
      {{0xF8, 0x90, 1, 0xFE, 2}, {{0xF8}, {0xFE}, {0x90, 1, 2}}},
      {{0x90, 1, 2, 0xF1, 3, 4, 5}, {{0x90, 1, 2}, {0xF1, 3}, {4, 5}}},
      // What belongs to no message goes as it came; a message cut short by the packet's end too.
      {{1, 2, 0x90, 3, 4}, {{1, 2}, {0x90, 3, 4}}},
      {{0x90, 3}, {{0x90, 3}}},
      {{0xF7}, {{0xF7}}},
  };
  for (const auto& [packet, want] : cases) {
    const auto got = messages_of(packet);
    EXPECT_EQ(got, want) << "packet of " << packet.size() << " bytes starting " << int(packet[0]);
    std::size_t total = 0;
    for (const auto& m : got) total += m.size();
    EXPECT_GE(total, packet.size()) << "bytes were left out";
  }
}

}  // namespace
}  // namespace midiio::detail
