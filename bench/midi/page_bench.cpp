// The whole controller path, 1,000 messages a second for 10 s: a driver client plays deck 1's low
// EQ knob (cc 4 on channel 15 of "xone-k3", its LED feedback switched on) into the real `morva`
// executable; the MIDI host hands each message to the page, the runtime turns it into an intent,
// the engine publishes the change and the LED feedback goes back out to the driver. Beside it, in
// the same run, RtMidi's echo over the same two JACK hops. Goal: p99 within 3 ms of the echo's,
// nothing lost. Needs a display (scripts/with-services.sh make bench). MORVA_MIDI_APP runs another
// build of the program (an A/B in one build of the benchmark); MORVA_MIDI_TRACE: jack_driver.h.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "jack_driver.h"
#include "jackd_fixture.h"
#include "rtmidi_echo.h"
#include "temp_dir.h"
#include "webview_harness.h"

namespace {

using Json = nlohmann::json;
using morva::bench::Figures;
using morva::bench::Message;

// Knob positions step by 37 through all 128 values, so no value repeats within 128 ms (the
// runtime drops a value equal to the feedback it sent in the last 100 ms as the device's echo).
Message low_eq_knob(int k) { return {0xBE, 4, static_cast<std::uint8_t>((k * 37) % 128)}; }

std::string stored_profiles() {
  std::ifstream in(MORVA_XONE_PROFILE);
  std::stringstream text;
  text << in.rdbuf();
  Json profile = Json::parse(text.str());
  for (auto& row : profile["mappings"])
    if (row["id"] == "eq-low-d1") row["feedback"] = true;
  return Json{{"xone-k3", profile}}.dump();
}

// Starts the program with MIDI on and the driver as its only controller, and runs the round trip
// twice: the first warms the page up, the second is measured.
std::optional<Figures> page_round_trip(morva::bench::Driver& driver) {
  morva::test::TempDir home;
  const char* other = std::getenv("MORVA_MIDI_APP");  // another build of the program, for an A/B
  morva::test::AppProcess app(other != nullptr ? other : MORVA_EXECUTABLE, home.path);
  morva::test::Inspector page;
  if (!page.open(app.inspector_port()) || !page.wait_for("document.querySelector('[data-deck=\"deck-1\"]')")) {
    std::fprintf(stderr, "midi_page_bench: the program's page did not come up\n");
    return std::nullopt;
  }
  // With MIDI on and no controller yet, the runtime binds the first input (the driver's) to
  // "xone-k3" and pairs the first output with it.
  page.eval("localStorage.setItem('morva:controller:enabled', '1');"
            "localStorage.setItem('morva:controller:profiles', " + Json(stored_profiles()).dump() + ");"
            "location.reload(); 'ok'");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!page.wait_for("JSON.parse(localStorage.getItem('morva:controller:entries') || '[]').length === 1",
                     std::chrono::seconds(20))) {
    std::fprintf(stderr, "midi_page_bench: the runtime did not bind the driver\n");
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The page may stall for a while under load: it counts as done after 2 s without an answer.
  constexpr std::chrono::milliseconds kQuiet(2000);
  morva::bench::run(driver, low_eq_knob, kQuiet);
  return morva::bench::run(driver, low_eq_knob, kQuiet);
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("midi_page_bench: skipped, no display (run it under scripts/with-services.sh)\n");
    return 0;
  }
  // A server of its own, so the program, the driver and the echo meet no other client.
  morva::test::OwnJackd server;
  if (!morva::test::OwnJackd::available() || !server.start()) {
    std::fprintf(stderr, "midi_page_bench: no JACK dummy server\n");
    return 1;
  }
  // A device's sending and returning ends first (what a controller is), then a one-client peer,
  // which closes a cycle with the host's one client (bench/midi/jack_driver.h).
  for (const auto [peer, name] : {std::pair{morva::bench::Peer::Device, "device peer"},
                                  std::pair{morva::bench::Peer::OneClient, "one-client peer"}}) {
    morva::bench::Driver driver;
    if (!driver.open(peer)) {
      std::fprintf(stderr, "midi_page_bench: the driver did not open\n");
      return 1;
    }
    const auto page = page_round_trip(driver);
    if (!page) return 1;
    const Figures echo = morva::bench::rtmidi_echo_round_trip(driver, low_eq_knob);
    std::printf("%s:\n", name);
    morva::bench::print("page round trip", *page);
    morva::bench::print("RtMidi echo (reference)", echo);
    std::printf("page p99 - echo p99: %+.2f ms (goal <= +3 ms), lost %d (goal 0), out of order %d (goal 0)\n",
                page->p99 - echo.p99, page->lost, page->reordered);
  }
  return 0;
}
