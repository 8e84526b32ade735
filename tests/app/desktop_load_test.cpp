// The real `morva` executable under the test display with the JACK dummy server: two generated
// click tracks (128 BPM on the left, 124 BPM on the right), one named in non-Latin letters, are
// dragged from another window onto the cells of decks 1 and 2 in the deck grid with XTest; the deck
// panels' LEAD, PLAY and SYNC are pressed through WebKit's remote inspector, and a JACK client
// records the output:
// both click trains, the synced one at the lead's tempo and within 2 ms of its clicks.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "webview_harness.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace morva;

namespace {

// A click train on one side only (remix "1 0" left, "0 1" right): a 5 ms tone every beat.
void make_click_track(const fs::path& file, double bpm, double seconds, const char* remix) {
  const double beat = 60.0 / bpm;
  const std::string cmd = "sox -q -n -r 44100 '" + file.string() + "' synth 0.005 square 1000 vol 0.5 pad 0 " +
                          std::to_string(beat - 0.005) + " repeat " + std::to_string(static_cast<int>(seconds / beat)) +
                          " remix " + remix;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The beat as played: the shortest gap between clicks. A cycle the engine misses on a loaded
// machine only ever lengthens a gap (the recording keeps the server's clock), and the recording
// starts after the sync jump has landed.
double beat_interval(const std::vector<double>& t) {
  double best = 0;
  for (std::size_t i = 1; i < t.size(); ++i)
    if (best == 0 || t[i] - t[i - 1] < best) best = t[i] - t[i - 1];
  return best;
}

// How far each of deck 2's clicks lies from the nearest of deck 1's, for the clicks where the
// recorder heard the click and the quiet before it.
std::vector<double> click_offsets(const test::Recording& recording, const std::array<std::vector<double>, 2>& onsets) {
  std::vector<double> offsets;
  for (double t : onsets[1]) {
    if (!test::recorded(recording, t - 0.06, t + 0.01)) continue;
    double best = 1;
    for (double u : onsets[0]) best = std::min(best, std::abs(t - u));
    offsets.push_back(best);
  }
  return offsets;
}

// One run of the whole scenario, shared by the tests below.
struct Scenario {
  std::string failure, decks, synced;
  std::string after;  // each deck's name, load status and switches once the recording is done
  test::Recording recording;
  std::array<std::vector<double>, 2> onsets;
  std::vector<double> offsets;
  std::array<double, 2> beats{};  // each deck's beat as played, the shortest over the recordings
};

Scenario run_scenario() {
  Scenario out;
  test::TempDir dir;
  const std::vector<fs::path> tracks = {dir.path / "click 128.wav", dir.path / "ритм 124.wav"};
  make_click_track(tracks[0], 128, 30, "1 0");
  make_click_track(tracks[1], 124, 30, "0 1");

  test::AppProcess app(MORVA_EXECUTABLE, dir.path);
  test::DragSource source(1700, 850);
  test::run_main_loop_while([&] {
    test::Inspector page;
    if (!page.open(app.inspector_port())) {
      out.failure = "the remote inspector did not answer";
      return;
    }
    const std::string listing =
        "JSON.stringify([...document.querySelectorAll('.app__cell')].map(e => [e.dataset.deck, e.textContent]))";
    page.wait_for("document.querySelector('.app__cell[data-deck=\"deck-2\"]')");
    int x = 0, y = 0, w = 0, h = 0;
    if (!test::find_window("Morva", x, y, w, h)) {
      out.failure = "no window named Morva";
      return;
    }
    // The webview fills the window, so a cell's page position is its place in the window.
    const Json centres = Json::parse(
        page.eval("JSON.stringify(['deck-1', 'deck-2'].map(d => { const r = document.querySelector(`.app__cell[data-deck=\"${d}\"]`)"
                  ".getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; }))"),
        nullptr, false);
    if (!centres.is_array() || centres.size() != 2) {
      out.failure = "the deck grid has no cells for decks 1 and 2";
      return;
    }
    for (int k = 0; k < 2; ++k) {
      source.drag_to({tracks[static_cast<std::size_t>(k)]}, x + centres[k][0].get<int>(), y + centres[k][1].get<int>());
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    page.wait_for("(t => t.includes('click 128.wav') && t.includes('ритм 124.wav') && !t.includes('decoding') && "
                  "!t.includes('analyzing'))([...document.querySelectorAll('.app__cell')].slice(0, 2).map(e => e.textContent).join('|'))",
                  std::chrono::seconds(60));
    out.decks = page.eval(listing);
    // The deck panels' switches.
    auto press = [&](const char* deck, const char* button) {
      page.click(std::string(".dj-deck[data-deck=\"") + deck + "\"] " + button);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    press("deck-1", ".dj-deck__lead");
    press("deck-1", ".dj-deck__play");
    press("deck-2", ".dj-deck__play");
    // Sync follows a deck that is heard playing: on a loaded machine the two presses may otherwise
    // reach the engine in one block.
    for (int k = 0; k < 10 && test::onsets(test::record_output("morva", 1.5))[1].empty(); ++k) {
    }
    press("deck-2", ".dj-deck__sync");
    out.synced = page.eval(
        "String(document.querySelector('.dj-deck[data-deck=\"deck-2\"] .dj-deck__sync').classList.contains('dj-btn--active'))");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the alignment has landed
    // A loaded machine's recorder misses cycles; while too few clicks were heard whole, listen on.
    for (int attempt = 0; attempt < 4 && out.offsets.size() < 5; ++attempt) {
      out.recording = test::record_output("morva", 6);
      out.failure = out.recording.error;
      if (!out.failure.empty()) break;
      out.onsets = test::onsets(out.recording);
      for (int c = 0; c < 2; ++c) {
        const double beat = beat_interval(out.onsets[c]);
        if (beat > 0 && (out.beats[c] == 0 || beat < out.beats[c])) out.beats[c] = beat;
      }
      const auto heard = click_offsets(out.recording, out.onsets);
      out.offsets.insert(out.offsets.end(), heard.begin(), heard.end());
    }
    out.after = page.eval(
        "JSON.stringify([...document.querySelectorAll('.app__cell')].slice(0, 2).map(e => [e.textContent, "
        "[...e.querySelectorAll('.dj-btn--active')].map(b => b.textContent).join(' ')]))");
  });
  return out;
}

class DesktopLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr || !test::has_xtest() || !gtk_init_check(nullptr, nullptr)) {
      skipped_ = "no display with XTest";
      return;
    }
    // The output is recorded from the JACK server the test script started.
    if (!test::jack_server_answers()) {
      skipped_ = std::string("no JACK server answers (JACK_DEFAULT_SERVER=") + (std::getenv("JACK_DEFAULT_SERVER") ?: "") + ")";
      return;
    }
    scenario_ = new Scenario(run_scenario());
  }
  static void TearDownTestSuite() {
    delete scenario_;
    scenario_ = nullptr;
  }
  void SetUp() override {
    if (!scenario_) GTEST_SKIP() << skipped_;
    ASSERT_EQ(scenario_->failure, "");
  }
  static Scenario* scenario_;
  static std::string skipped_;
};
Scenario* DesktopLoad::scenario_ = nullptr;
std::string DesktopLoad::skipped_;

TEST_F(DesktopLoad, TracksDraggedOntoTwoDecksLoadPlayAndClickTogether) {
  const Scenario& s = *scenario_;
  Json listing = Json::parse(s.decks, nullptr, false);
  ASSERT_TRUE(listing.is_array() && listing.size() >= 2) << s.decks;
  EXPECT_NE(listing[0][1].get<std::string>().find("click 128.wav"), std::string::npos) << s.decks;
  EXPECT_NE(listing[1][1].get<std::string>().find("ритм 124.wav"), std::string::npos) << s.decks;
  EXPECT_EQ(s.decks.find("audio upload failed"), std::string::npos) << s.decks;
  // Six seconds of output hold both click trains, deck 1 on the left and deck 2 on the right.
  ASSERT_GE(s.onsets[0].size(), 5u) << "deck 1 is not heard; the decks: " << s.after;
  ASSERT_GE(s.onsets[1].size(), 5u) << "deck 2 is not heard; the decks: " << s.after;
  // The tempos tell the decks apart (15 ms a beat).
  EXPECT_NEAR(s.beats[0], 60.0 / 128, 0.002);
  // Synced, deck 2 follows the lead's tempo and clicks with it.
  EXPECT_EQ(s.synced, "true");
  EXPECT_NEAR(s.beats[1], 60.0 / 128, 0.002);
  // Compared where the recorder heard the lead's click and the quiet before it.
  ASSERT_GE(s.offsets.size(), 5u);
  EXPECT_LT(*std::max_element(s.offsets.begin(), s.offsets.end()), 0.002) << testing::PrintToString(s.offsets);
}

}  // namespace
