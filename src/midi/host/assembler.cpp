#include "midi/host/assembler.h"

namespace morva::midi {

bool PacketAssembler::feed(std::span<const std::uint8_t> packet, std::vector<Message>& out) {
  bool dropped = false;
  Message plain;
  auto end_sysex = [&] {
    sysex_.clear();
    in_sysex_ = false;
    discarding_ = false;
  };
  for (const std::uint8_t b : packet) {
    if (b >= 0xF8) {  // real-time: may stand anywhere, even inside other messages
      out.push_back({b});
      continue;
    }
    if (in_sysex_) {
      if (b == 0xF7) {
        if (!discarding_ && sysex_.size() + 1 <= kMaxSysexBytes) {
          sysex_.push_back(b);
          out.push_back(std::move(sysex_));
        } else if (!discarding_) {
          dropped = true;
        }
        end_sysex();
        continue;
      }
      if (b < 0x80) {
        if (discarding_) continue;
        // Room must stay for the closing F7.
        if (sysex_.size() + 2 > kMaxSysexBytes) {
          dropped = true;
          discarding_ = true;
          sysex_.clear();
          continue;
        }
        sysex_.push_back(b);
        continue;
      }
      // Any other status byte ends the unfinished message, which is lost.
      if (!discarding_) dropped = true;
      end_sysex();
    }
    if (b == 0xF0) {
      if (!plain.empty()) out.push_back(std::move(plain));
      plain.clear();
      in_sysex_ = true;
      sysex_.push_back(b);
      continue;
    }
    plain.push_back(b);
  }
  if (!plain.empty()) out.push_back(std::move(plain));
  return dropped;
}

}  // namespace morva::midi
