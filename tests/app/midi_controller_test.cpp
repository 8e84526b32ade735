// A MIDI controller on the real `morva` executable under the test display with the JACK dummy
// server: an RtMidi client stands in for an "xone-k3" whose deck 1 play button has LED feedback.
// A track dragged onto deck 1 loads; the controller's note 52 plays the deck and its lamp note
// comes back on the controller's input; the next press pauses it and darkens the lamp.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "rtmidi_peer.h"
#include "services_required.h"
#include "webview_harness.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace morva;
using Bytes = std::vector<unsigned char>;

namespace {

// The built-in "xone-k3" stored over itself with feedback on deck 1's play button (note 52).
Json xone_with_play_lamp() {
  std::ifstream in(MORVA_XONE_PROFILE);
  std::stringstream text;
  text << in.rdbuf();
  Json profile = Json::parse(text.str());
  for (auto& row : profile["mappings"])
    if (row["id"] == "play-d1") row["feedback"] = true;
  return profile;
}

// A JavaScript string literal of `text`.
std::string js_string(const std::string& text) { return Json(text).dump(); }

// Waits until `message` is among what the peer received after its first `from` messages.
bool received(test::RtMidiPeer& peer, const Bytes& message, std::size_t from, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t n = from;
  do {
    const auto got = peer.wait_for(n + 1, std::chrono::milliseconds(100));
    if (got.size() > from && std::find(got.begin() + static_cast<std::ptrdiff_t>(from), got.end(), message) != got.end())
      return true;
    n = std::max(n, got.size());
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

struct Outcome {
  std::string failure;
  bool played = false, lit = false, paused = false, darkened = false;
};

Outcome run_controller(test::RtMidiPeer& peer, const fs::path& home, const fs::path& track) {
  Outcome out;
  test::AppProcess app(MORVA_EXECUTABLE, home);
  test::DragSource source(1700, 850);
  test::run_main_loop_while([&] {
    test::Inspector page;
    if (!page.open(app.inspector_port())) {
      out.failure = "the remote inspector did not answer";
      return;
    }
    const std::string deck1 = "document.querySelector('[data-deck=\"deck-1\"]')";
    if (!page.wait_for(deck1)) {
      out.failure = "no deck 1";
      return;
    }
    // The controller's ports as the MIDI host lists them.
    page.eval("window.__MORVA_SHELL__.invoke('midi_list', {}).then(r => { window.__midi = JSON.stringify(r); })");
    if (!page.wait_for("window.__midi")) {
      out.failure = "midi_list did not answer";
      return;
    }
    const Json lists = Json::parse(page.eval("window.__midi"), nullptr, false);
    std::string input, output;
    for (const auto& e : lists[0])
      if (e["name"] == "peer:out") input = e["id"];
    for (const auto& e : lists[1])
      if (e["name"] == "peer-in:in") output = e["id"];
    if (input.empty() || output.empty()) {
      out.failure = "the controller is not listed: " + lists.dump();
      return;
    }
    // MIDI on, one controller on the peer's ports, and the profile; the page reads them at start.
    const Json entries = Json::array({{{"id", "c1"}, {"inputId", input}, {"outputId", output}, {"channel", "omni"}, {"profileId", "xone-k3"}}});
    const Json profiles = {{"xone-k3", xone_with_play_lamp()}};
    page.eval("localStorage.setItem('morva:controller:enabled', '1');"
              "localStorage.setItem('morva:controller:entries', " + js_string(entries.dump()) + ");"
              "localStorage.setItem('morva:controller:profiles', " + js_string(profiles.dump()) + ");"
              "location.reload(); 'ok'");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!page.wait_for(deck1 + " && !window.__midi")) {
      out.failure = "the page did not come back after the reload";
      return;
    }

    int x = 0, y = 0, w = 0, h = 0;
    if (!test::find_window("Morva", x, y, w, h)) {
      out.failure = "no window named Morva";
      return;
    }
    const Json rect = Json::parse(page.eval("JSON.stringify(" + deck1 + ".getBoundingClientRect())"), nullptr, false);
    if (!rect.is_object()) {
      out.failure = "deck 1 has no place on the page";
      return;
    }
    source.drag_to({track}, x + static_cast<int>(rect["x"].get<double>() + rect["width"].get<double>() / 2),
                   y + static_cast<int>(rect["y"].get<double>() + rect["height"].get<double>() / 2));
    const std::string play = deck1 + ".querySelector('.dj-deck__play')";
    if (!page.wait_for("!" + play + ".disabled", std::chrono::seconds(60))) {
      out.failure = "the track did not load onto deck 1";
      return;
    }

    // A press that a loaded server dropped is pressed again; one that arrived is never repeated
    // before the page had two seconds to show it.
    auto press_until = [&](const char* title) {
      for (int i = 0; i < 5; ++i) {
        peer.play({0x9E, 52, 127});
        peer.play({0x8E, 52, 0});
        if (page.wait_for(play + ".title === '" + title + "'", std::chrono::seconds(2))) return true;
      }
      return false;
    };
    // The lamp's first report (off) may come before the press: only what follows it counts.
    std::size_t before = peer.wait_for(0, std::chrono::milliseconds(0)).size();
    out.played = press_until("⏸ PAUSE");
    out.lit = out.played && received(peer, {0x9E, 52, 127}, before, std::chrono::seconds(5));
    before = peer.wait_for(0, std::chrono::milliseconds(0)).size();
    out.paused = out.played && press_until("▶ PLAY");
    out.darkened = out.paused && received(peer, {0x8E, 52, 0}, before, std::chrono::seconds(5));
  });
  return out;
}

TEST(MidiController, NoteFiftyTwoPlaysDeckOneAndItsLampFollows) {
  MORVA_REQUIRE_SERVICES(test::XTest | test::Jack);
  test::TempDir dir;
  const fs::path track = dir.path / "tone.wav";
  const std::string cmd = "sox -q -n -r 44100 -c 2 '" + track.string() + "' synth 8 sine 440 vol 0.3";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  test::RtMidiPeer peer;  // before the program starts, so its first listing holds the controller
  const Outcome o = run_controller(peer, dir.path, track);
  ASSERT_EQ(o.failure, "");
  EXPECT_TRUE(o.played) << "note 52 did not play deck 1";
  EXPECT_TRUE(o.lit) << "the play lamp's note on did not reach the controller";
  EXPECT_TRUE(o.paused) << "the next note 52 did not pause deck 1";
  EXPECT_TRUE(o.darkened) << "the play lamp's note off did not reach the controller";
}

// A controller's set-up dump (a system-exclusive message long enough that its request body is
// read off the window's thread) and then lamp sends that the page fires as fast as it can, as a
// controller's feedback does: a lamp's on and off, a thousand times, each numbered by its channel
// and velocity. All must reach the controller in the order the page sent them, or a lamp ends in
// the wrong state (or the dump, arriving last, resets them all).
TEST(MidiController, ADumpAndAThousandLampSendsReachTheControllerInTheOrderSent) {
  MORVA_REQUIRE_SERVICES(test::Display | test::Jack);
  test::TempDir dir;
  test::RtMidiPeer peer;
  test::AppProcess app(MORVA_EXECUTABLE, dir.path);
  test::Inspector page;
  ASSERT_TRUE(page.open(app.inspector_port())) << "the remote inspector did not answer";
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-deck=\"deck-1\"]')")) << "the page did not come up";
  // The host lists the controller once the server has told it of its ports.
  Json lists;
  std::string output;
  for (int i = 0; i < 20 && output.empty(); ++i) {
    page.eval("window.__midi = undefined;"
              "window.__MORVA_SHELL__.invoke('midi_list', {}).then(r => { window.__midi = JSON.stringify(r); })");
    ASSERT_TRUE(page.wait_for("window.__midi")) << "midi_list did not answer";
    lists = Json::parse(page.eval("window.__midi"), nullptr, false);
    for (const auto& e : lists[1])
      if (e["name"] == "peer-in:in") output = e["id"];
    if (output.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(output.empty()) << "the controller's input is not listed: " << lists.dump();

  constexpr int kDumpBytes = 20000, kSends = 1000;
  ASSERT_EQ(page.eval("(() => { const shell = window.__MORVA_SHELL__, outputId = " + js_string(output) + ";"
                      "  const dump = [0xf0, 0x7d];"
                      "  for (let i = 0; i < " + std::to_string(kDumpBytes - 3) + "; i++) dump.push(100 + (i % 28));"
                      "  dump.push(0xf7);"
                      "  shell.send('midi_send', { outputId, bytes: dump });"
                      "  for (let i = 0; i < " + std::to_string(kSends) + "; i++)"
                      "    shell.send('midi_send', { outputId, bytes: [(i % 2 ? 0x80 : 0x90) | (i >> 7), 52, i & 127] });"
                      "  return 'sent'; })()"),
            "sent");
  const auto got = peer.wait_for(kSends + 1, std::chrono::seconds(30));
  // What arrived, in arrival order: -1 for the dump, else the lamp send's number.
  std::vector<int> order;
  for (const auto& m : got) {
    if (m.size() == static_cast<std::size_t>(kDumpBytes) && m.front() == 0xF0) order.push_back(-1);
    else if (m.size() == 3 && m[1] == 52) order.push_back(((m[0] & 0x0F) << 7) | m[2]);
  }
  std::vector<int> sent(kSends + 1);
  for (int i = 0; i <= kSends; ++i) sent[i] = i - 1;
  std::string missing;
  for (int i = -1, shown = 0; i < kSends && shown < 20; ++i)
    if (std::find(order.begin(), order.end(), i) == order.end()) {
      missing += " " + std::to_string(i);
      ++shown;
    }
  EXPECT_EQ(order.size(), sent.size()) << "sends lost; the first missing (-1: the dump):" << missing;
  const auto out_of_order = std::adjacent_find(order.begin(), order.end(), [](int a, int b) { return b <= a; });
  EXPECT_TRUE(out_of_order == order.end()) << "send " << out_of_order[1] << " arrived after send " << out_of_order[0]
                                           << " (-1: the dump)";
}

}  // namespace
