// Turns the packets of one input into the messages the page receives: a system-exclusive message
// gathered whole from F0 to F7 across packets, real-time bytes (F8–FF) alone wherever they occur,
// and the other bytes of a packet together, as they came.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morva::midi {

// The longest system-exclusive message gathered, F0 and F7 included; a longer one is dropped.
inline constexpr std::size_t kMaxSysexBytes = 65535;

using Message = std::vector<std::uint8_t>;

class PacketAssembler {
 public:
  // Appends the messages that `packet` completes to `out`; true when an unfinished
  // system-exclusive message was dropped (a new status byte ended it, or it grew too long).
  bool feed(std::span<const std::uint8_t> packet, std::vector<Message>& out);
  bool pending() const { return in_sysex_; }

 private:
  std::vector<std::uint8_t> sysex_;
  bool in_sysex_ = false;
  bool discarding_ = false;  // past the bound: the rest of the message is skipped up to its end
};

}  // namespace morva::midi
