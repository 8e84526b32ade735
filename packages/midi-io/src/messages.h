// The complete MIDI messages of a packet. A packet may hold several (a burst of lamp sends),
// where a backend event must hold one: a JACK MIDI event is one message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace midiio::detail {

// The length of a message that starts with `status`, 0 for a system-exclusive message (it runs
// to its F7) and for a byte that starts none (data, or an F7 with no F0).
constexpr std::size_t message_length(std::uint8_t status) {
  if (status < 0x80 || status == 0xF7) return 0;
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0)) return 3;
  if (status < 0xE0) return 2;
  if (status == 0xF1 || status == 0xF3) return 2;
  if (status == 0xF2) return 3;
  if (status == 0xF0) return 0;
  return 1;  // F4-F6, and the real-time bytes F8-FF
}

// Calls `emit(std::span<const std::uint8_t>)` for each message of `packet`, in order. Running
// status is written out (each message carries its status byte); a real-time byte goes alone; a
// message cut short by the next status byte or the packet's end goes as far as it came; a
// system-exclusive message ends at its F7 or, unfinished, at the next status byte of any kind or
// the packet's end. Bytes that belong to no message (data with no status before them) go
// together as they came, so nothing the caller gave is left out.
template <class Emit>
void for_each_message(std::span<const std::uint8_t> packet, Emit&& emit) {
  std::uint8_t running = 0;  // the channel status that data bytes continue
  std::size_t i = 0;
  while (i < packet.size()) {
    const std::uint8_t b = packet[i];
    if (b >= 0xF8) {
      emit(packet.subspan(i, 1));
      ++i;
      continue;
    }
    if (b == 0xF0) {
      std::size_t end = i + 1;
      while (end < packet.size() && packet[end] < 0x80) ++end;
      const bool closed = end < packet.size() && packet[end] == 0xF7;
      emit(packet.subspan(i, end - i + (closed ? 1 : 0)));
      i = end + (closed ? 1 : 0);
      running = 0;
      continue;
    }
    const std::size_t length = message_length(b < 0x80 ? running : b);
    if (length > 0) {
      // A real-time byte between a message's bytes goes alone, ahead of the message.
      std::array<std::uint8_t, 3> message{};
      std::size_t n = 0;
      message[n++] = b < 0x80 ? running : packet[i++];
      for (; n < length && i < packet.size() && (packet[i] < 0x80 || packet[i] >= 0xF8); ++i) {
        if (packet[i] >= 0xF8) emit(packet.subspan(i, 1));
        else message[n++] = packet[i];
      }
      emit(std::span<const std::uint8_t>(message.data(), n));
      if (b >= 0x80) running = b < 0xF0 ? b : 0;  // system common messages end running status
      continue;
    }
    // Stray bytes up to the next status byte.
    std::size_t end = i + 1;
    while (end < packet.size() && packet[end] < 0x80) ++end;
    emit(packet.subspan(i, end - i));
    i = end;
  }
}

}  // namespace midiio::detail
