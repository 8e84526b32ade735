// The round trip of a note, 1,000 a second for 10 s: a driver stamps each note with the frame it
// leaves at and the frame it comes back at, through an echo that is either midiio's (an Input
// whose callback sends to the driver) or RtMidi's (an input callback that sends through an
// RtMidiOut). Both cross the same two JACK hops. Run against both shapes of peer (jack_driver.h):
// a device's (sending and returning ends apart) and a one-client peer's (which closes a cycle with
// midiio's one client). Prints p50, p99 and max in ms and the ratios.
#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "jack_driver.h"
#include "jackd_fixture.h"
#include "rtmidi_echo.h"
#include "midiio/host.h"

namespace {

using morva::bench::Driver;
using morva::bench::Figures;
using morva::bench::Message;

// Message k as a note whose channel and two data bytes carry k, so an echo answers it exactly.
Message numbered_note(int k) {
  return {static_cast<std::uint8_t>(0x90 | ((k >> 14) & 0x0F)), static_cast<std::uint8_t>((k >> 7) & 0x7F),
          static_cast<std::uint8_t>(k & 0x7F)};
}

std::optional<std::uint32_t> id_of(midiio::Host& h, midiio::Direction d, const std::string& name) {
  for (auto& e : h.endpoints(d))
    if (e.name == name) return e.id;
  return std::nullopt;
}

// midiio's echo and RtMidi's against one shape of peer, each on a fresh driver.
bool echo_pair(morva::bench::Peer peer, Figures& ours, Figures& theirs) {
  Driver driver;
  if (!driver.open(peer)) return false;
  {
    auto host = midiio::open_system_host({"midiio-echo", {}});
    if (!host.ok()) return false;
    midiio::Host& h = *host.value();
    const auto src = id_of(h, midiio::Direction::Source, "driver:out");
    const auto dst = id_of(h, midiio::Direction::Destination, driver.return_port());
    if (!src || !dst) return false;
    (void)h.send(*dst, std::vector<std::uint8_t>{0xB0, 0, 0});  // the output port exists before timing
    auto input = h.open_input(*src, [&h, dst = *dst](std::span<const std::uint8_t> p) { (void)h.send(dst, p); });
    if (!input.ok()) return false;
    ours = morva::bench::run(driver, numbered_note);
  }
  theirs = morva::bench::rtmidi_echo_round_trip(driver, numbered_note);
  return true;
}

}  // namespace

int main() {
  // A server that already answers (scripts/with-services.sh starts one) is used as it is.
  std::optional<morva::test::OwnJackd> own;
  if (!Driver{}.open()) {
    own.emplace();
    if (!morva::test::OwnJackd::available() || !own->start() || !Driver{}.open()) {
      std::fprintf(stderr, "midi_bench: no JACK dummy server\n");
      return 1;
    }
  }
  for (const auto [peer, name] : {std::pair{morva::bench::Peer::Device, "device peer"},
                                  std::pair{morva::bench::Peer::OneClient, "one-client peer"}}) {
    Figures ours{}, theirs{};
    if (!echo_pair(peer, ours, theirs)) return 1;
    std::printf("%s:\n", name);
    morva::bench::print("midiio echo", ours);
    morva::bench::print("RtMidi echo (reference)", theirs);
    std::printf("midiio / RtMidi: p50 %.2fx, p99 %.2fx (goal <= 1.0x)\n", ours.p50 / theirs.p50, ours.p99 / theirs.p99);
  }
  return 0;
}
