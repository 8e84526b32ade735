// The real `morva` executable under the test display with the JACK dummy server: two generated
// click tracks (128 BPM on the left, 124 BPM on the right), one named in non-Latin letters, are
// dragged from another window onto the cells of decks 1 and 2 in the deck grid with XTest; the deck
// panels' LEAD, PLAY and SYNC are pressed through WebKit's remote inspector, and a JACK client
// records the output: both click trains, the synced one at the lead's tempo and within 2 ms of its
// clicks. Then the settings switch the window to two decks and back to four (the session is rebuilt
// each time) and the same holds for the two decks carried over.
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

// What the recorder heard of the two decks.
struct Heard {
  std::string failure;
  test::Recording recording;
  std::array<std::vector<double>, 2> onsets;
  std::vector<double> offsets;
  std::array<double, 2> beats{};  // each deck's beat as played, the shortest over the recordings
};

// A loaded machine's recorder misses cycles; while too few clicks were heard whole, listen on.
Heard listen_to_both() {
  Heard out;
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
  return out;
}

// One run of the whole scenario, shared by the tests below.
struct Scenario {
  std::string failure, decks, synced;
  std::string after;  // each deck's name, load status and switches once the recording is done
  Heard loaded;       // as loaded
  std::string rebuilt_decks, rebuilt_after;  // the cells once four decks are shown again, and after listening
  Heard rebuilt;      // after switching to two decks and back to four
};

// Clicks the first button in `scope` whose text (or accessible label) is `name`.
std::string press_named(const std::string& scope, const std::string& name) {
  return "(() => { const b = [...document.querySelectorAll(" + Json(scope + " button").dump() +
         ")].find(e => e.textContent.trim() === " + Json(name).dump() + " || e.ariaLabel === " + Json(name).dump() +
         "); if (!b || b.disabled) return false; b.click(); return true; })()";
}

// The deck cells' text and active switches.
const char* const kDeckStates =
    "JSON.stringify([...document.querySelectorAll('.app__cell')].map(e => [e.dataset.deck, e.textContent, "
    "[...e.querySelectorAll('.dj-btn--active')].map(b => b.textContent).join(' ')]))";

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
    // Sync aligns the samples the engine plays: on a loaded machine a track's audio may reach the
    // engine some seconds after its deck shows it loaded.
    for (int k = 0; k < 10 && test::onsets(test::record_output("morva", 1.5))[1].empty(); ++k) {
    }
    press("deck-2", ".dj-deck__sync");
    out.synced = page.eval(
        "String(document.querySelector('.dj-deck[data-deck=\"deck-2\"] .dj-deck__sync').classList.contains('dj-btn--active'))");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the alignment has landed
    out.loaded = listen_to_both();
    out.after = page.eval(kDeckStates);
    out.failure = out.loaded.failure;
    if (!out.failure.empty()) return;

    // The settings' engine page switches the deck count; with tracks loaded the rebuild is asked.
    auto switch_to = [&](const std::string& count) {
      for (const auto& [scope, name] : {std::pair<std::string, std::string>{".app__masthead", "settings"},
                                        {".dj-set__nav", "engine"}, {".dj-set__page", count}, {"body", "Rebuild"},
                                        {".dj-set__titlebar", "close"}}) {
        if (!page.wait_for(press_named(scope, name))) return "no button \"" + name + "\" in " + scope;
      }
      const std::string shown = "document.querySelectorAll('.app__cell').length === " + count +
                                " && document.querySelector('.dj-deck[data-deck=\"deck-2\"] .dj-deck__sync.dj-btn--active')";
      return page.wait_for(shown, std::chrono::seconds(20)) ? std::string() : count + " decks with deck 2 synced are not shown";
    };
    // The window starts with four decks: to two and back.
    for (const char* count : {"2", "4"}) {
      out.rebuilt.failure = switch_to(count);
      if (!out.rebuilt.failure.empty()) return;
    }
    out.rebuilt_decks = page.eval(kDeckStates);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the restored decks play and are aligned
    out.rebuilt = listen_to_both();
    out.rebuilt_after = page.eval(kDeckStates);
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

// Both click trains in six seconds of output (deck 1 on the left, deck 2 on the right), told apart
// by their tempos (15 ms a beat); synced, deck 2 plays at the lead's tempo and clicks with it,
// compared where the recorder heard the lead's click and the quiet before it.
void expect_playing_in_sync(const Heard& h, const std::string& decks) {
  ASSERT_EQ(h.failure, "");
  ASSERT_GE(h.onsets[0].size(), 5u) << "deck 1 is not heard; the decks: " << decks;
  ASSERT_GE(h.onsets[1].size(), 5u) << "deck 2 is not heard; the decks: " << decks;
  EXPECT_NEAR(h.beats[0], 60.0 / 128, 0.002);
  EXPECT_NEAR(h.beats[1], 60.0 / 128, 0.002);
  ASSERT_GE(h.offsets.size(), 5u);
  EXPECT_LT(*std::max_element(h.offsets.begin(), h.offsets.end()), 0.002) << testing::PrintToString(h.offsets);
}

TEST_F(DesktopLoad, TracksDraggedOntoTwoDecksPlayInSyncAlsoAfterTheSessionIsRebuilt) {
  const Scenario& s = *scenario_;
  Json listing = Json::parse(s.decks, nullptr, false);
  ASSERT_TRUE(listing.is_array() && listing.size() >= 2) << s.decks;
  EXPECT_NE(listing[0][1].get<std::string>().find("click 128.wav"), std::string::npos) << s.decks;
  EXPECT_NE(listing[1][1].get<std::string>().find("ритм 124.wav"), std::string::npos) << s.decks;
  EXPECT_EQ(s.decks.find("audio upload failed"), std::string::npos) << s.decks;
  EXPECT_EQ(s.synced, "true");
  {
    SCOPED_TRACE("as loaded");
    expect_playing_in_sync(s.loaded, s.after);
  }
  // Rebuilt for two decks and again for four: decks 1 and 2 keep their tracks, go on playing and
  // stay in sync; decks 3 and 4 come back empty.
  SCOPED_TRACE("after the rebuilds");
  ASSERT_EQ(s.rebuilt.failure, "");
  const Json cells = Json::parse(s.rebuilt_decks, nullptr, false);
  ASSERT_TRUE(cells.is_array() && cells.size() == 4) << s.rebuilt_decks;
  EXPECT_NE(cells[0][1].get<std::string>().find("click 128.wav"), std::string::npos) << s.rebuilt_decks;
  EXPECT_NE(cells[1][1].get<std::string>().find("ритм 124.wav"), std::string::npos) << s.rebuilt_decks;
  for (std::size_t k = 2; k < 4; ++k) EXPECT_EQ(cells[k][1].get<std::string>().find(".wav"), std::string::npos) << s.rebuilt_decks;
  expect_playing_in_sync(s.rebuilt, s.rebuilt_after);
}

}  // namespace
