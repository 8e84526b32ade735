// The real `morva` executable under the test display with the JACK dummy server, as a user meets
// it, in one window for all the tests below:
// - the window shows the deck grid (a screenshot of it is kept beside the test binary);
// - two generated click tracks (128 BPM on the left, 124 BPM on the right), one named in non-Latin
//   letters, are dragged from another window onto the cells of decks 1 and 2 with XTest; the deck
//   panels' LEAD, PLAY and SYNC are pressed through WebKit's remote inspector, and a JACK client
//   records the output: both click trains, the synced one at the lead's tempo and within 2 ms of
//   its clicks;
// - switching the deck count in the settings to 2 and back to 4 asks "Rebuild" first, the lead
//   deck plays on after each rebuild, and the synced deck clicks with it again within 2 ms;
// - closing the window while the decks hold tracks asks first, and "Stay" keeps the program.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services_required.h"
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

// The beat as played: the median gap between clicks (the recording starts after the sync jump
// has landed). A cycle the engine or the recorder misses on a loaded machine moves a click by a
// block, which lengthens one gap and can shorten the next one (by 4.7 ms in a CI run).
double beat_interval(const std::vector<double>& t) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < t.size(); ++i) gaps.push_back(t[i] - t[i - 1]);
  if (gaps.empty()) return 0;
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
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

// A page element's box in page coordinates (the webview fills the window); empty when none matches.
test::ScreenFrame element_box(test::Inspector& page, const std::string& selector) {
  const Json r = Json::parse(page.eval("(() => { const e = document.querySelector(" + Json(selector).dump() +
                                       "); if (!e) return null; const r = e.getBoundingClientRect(); "
                                       "return JSON.stringify([r.left, r.top, r.width, r.height].map(Math.round)); })()"),
                             nullptr, false);
  if (!r.is_array() || r.size() != 4) return {};
  return {r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
}

// The window as the screen shows it, saved as `png`; the distinct colours inside each of `boxes`
// (window coordinates). Empty when the screen could not be read.
std::vector<std::size_t> screenshot(const test::ScreenFrame& window, const std::vector<test::ScreenFrame>& boxes,
                                    const char* png) {
  const std::vector<std::uint32_t> px = test::screen_pixels(window);
  if (px.empty()) return {};
  GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, window.width, window.height);
  guchar* out = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x) {
      const std::uint32_t p = px[static_cast<std::size_t>(y) * window.width + x];
      guchar* o = out + y * stride + x * 3;
      o[0] = static_cast<guchar>(p >> 16);
      o[1] = static_cast<guchar>(p >> 8);
      o[2] = static_cast<guchar>(p);
    }
  gdk_pixbuf_save(shot, png, "png", nullptr, nullptr);
  g_object_unref(shot);
  std::vector<std::size_t> colours;
  for (const auto& b : boxes) {
    std::set<std::uint32_t> seen;
    for (int y = std::max(0, b.y); y < std::min(window.height, b.y + b.height); ++y)
      for (int x = std::max(0, b.x); x < std::min(window.width, b.x + b.width); ++x)
        seen.insert(px[static_cast<std::size_t>(y) * window.width + x]);
    colours.push_back(seen.size());
  }
  return colours;
}

// One run of the whole scenario, shared by the tests below.
struct Scenario {
  std::string failure, decks, synced;
  std::string after;  // each deck's name, load status and switches once the recording is done
  test::Recording recording;
  std::array<std::vector<double>, 2> onsets;
  std::vector<double> offsets;
  std::array<double, 2> beats{};  // each deck's beat as played, the shortest over the recordings
  // The frame at start: the deck grid's classes and the colours on screen inside each deck's cell.
  std::string grid_class;
  std::vector<std::size_t> cell_colours;
  // Each deck-count change: the confirm's title, the grid's cells after it, deck 1's clicks heard
  // in four seconds once it played again, and how far deck 2's clicks then lay from deck 1's.
  std::vector<std::string> rebuild_titles;
  std::vector<int> rebuilt_cells;
  std::vector<std::size_t> rebuilt_clicks;
  std::vector<std::vector<double>> rebuilt_offsets;
  std::vector<std::string> rebuilt_state;  // decks 1 and 2: play button, status, sync; the engines at the server
  std::string track_after;  // deck 1's track after the rebuilds
  // Closing the window: how many windows named Morva there were while it asked (the window and
  // its confirm), and whether the program still ran with its one window after "Stay".
  std::size_t windows_while_asking = 0;
  bool running_after_stay = false;
  std::string before_close;  // whether the page's unload guard holds it, as the page saw it
};

// Settings → engine → decks → `count`, answered "Rebuild"; records what the scenario keeps. Decks 1
// and 2 go back to their cue points first, so their 30 s last through the rebuild on a loaded
// machine; that leaves deck 2 off the lead's beat until the rebuilt session syncs it again.
bool rebuild_with(test::Inspector& page, const char* count, Scenario& out) {
  page.click(".dj-deck[data-deck=\"deck-1\"] .dj-deck__cue");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  page.click(".dj-deck[data-deck=\"deck-2\"] .dj-deck__cue");
  page.click(".app__mast-right button:last-child");
  if (!page.wait_for("document.querySelector('.dj-set__nav')")) return false;
  page.eval("[...document.querySelectorAll('.dj-set__nav-item')].find(b => b.textContent === 'engine')?.click(), ''");
  page.eval(std::string("[...document.querySelector('.dj-set__page[data-page=\"engine\"] .dj-set__options')"
                        ".querySelectorAll('button')].find(b => b.textContent.trim() === '") +
            count + "')?.click(), ''");
  if (!page.wait_for("document.querySelector('.dj-confirm__title')")) return false;
  out.rebuild_titles.push_back(page.eval("document.querySelector('.dj-confirm__title').textContent"));
  page.eval("[...document.querySelectorAll('.dj-confirm__actions button')].find(b => b.textContent.trim() === "
            "'Rebuild')?.click(), ''");
  page.eval("document.querySelector('.dj-set__titlebar button')?.click(), ''");
  page.wait_for(std::string("document.querySelectorAll('.app__decks .app__cell').length === ") + count,
                std::chrono::seconds(20));
  out.rebuilt_cells.push_back(std::atoi(page.eval("String(document.querySelectorAll('.app__decks .app__cell').length)").c_str()));
  page.wait_for("['deck-1', 'deck-2'].every(d => document.querySelector(`.dj-deck[data-deck=\"${d}\"] .dj-deck__play`)"
                "?.title === '⏸ PAUSE')",
                std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the alignment has landed
  // A loaded machine's recorder misses cycles: the best of up to three recordings.
  std::size_t best = 0;
  std::vector<double> offsets;
  for (int attempt = 0; attempt < 3 && (best < 5 || offsets.size() < 5); ++attempt) {
    const test::Recording r = test::record_output("morva", 4);
    if (!r.error.empty()) continue;
    const auto onsets = test::onsets(r);
    best = std::max(best, onsets[0].size());
    const auto heard = click_offsets(r, onsets);
    if (heard.size() > offsets.size()) offsets = heard;
  }
  out.rebuilt_clicks.push_back(best);
  out.rebuilt_offsets.push_back(offsets);
  std::string engines;
  for (const std::string& e : test::jack_output_clients("morva")) engines += " " + e;
  out.rebuilt_state.push_back(
      page.eval("['deck-1', 'deck-2'].map(id => (d => `${d?.querySelector('.dj-deck__play')?.title} "
                "${d?.querySelector('.dj-deck__status')?.textContent ?? ''} sync ${d?.querySelector('.dj-deck__sync')"
                "?.classList.contains('dj-btn--active')}`)(document.querySelector(`.dj-deck[data-deck=\"${id}\"]`))).join(', ')") +
      " |" + engines);
  return true;
}

// Closes the window with the decks loaded: the confirm comes as a second window named Morva, and
// Escape there answers "Stay".
void close_and_stay(test::AppProcess& app, test::Inspector& page, Scenario& out) {
  out.before_close = page.eval(
      "(e => (window.dispatchEvent(e), `guard ${e.defaultPrevented}`))(new Event('beforeunload', {cancelable: true}))");
  test::request_close("Morva");
  for (int i = 0; i < 100 && test::find_windows("Morva").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<test::ScreenFrame> asking = test::find_windows("Morva");
  out.windows_while_asking = asking.size();
  if (asking.size() < 2) return;
  const test::ScreenFrame& confirm = asking.back();
  test::move_pointer(confirm.x + confirm.width / 2, confirm.y + 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  test::press_key("Escape");
  for (int i = 0; i < 50 && test::find_windows("Morva").size() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.running_after_stay = app.running() && test::find_windows("Morva").size() == 1;
}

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
    page.wait_for("document.querySelectorAll('.app__decks .app__cell').length === 4", std::chrono::seconds(20));
    int x = 0, y = 0, w = 0, h = 0;
    if (!test::find_window("Morva", x, y, w, h)) {
      out.failure = "no window named Morva";
      return;
    }
    // The frame as it first shows, once the grid's canvases have drawn.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    out.grid_class = page.eval("document.querySelector('.app__decks')?.className ?? ''");
    std::vector<test::ScreenFrame> cells;
    for (int k = 1; k <= 4; ++k) cells.push_back(element_box(page, ".app__cell[data-deck=\"deck-" + std::to_string(k) + "\"]"));
    out.cell_colours = screenshot({x, y, w, h}, cells, MORVA_SCREENSHOT);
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
    if (!out.failure.empty()) return;

    for (const char* count : {"2", "4"})
      if (!rebuild_with(page, count, out)) {
        out.failure = std::string("switching to ") + count + " decks did not ask";
        return;
      }
    out.track_after = page.eval("document.querySelector('.dj-deck[data-deck=\"deck-1\"] .dj-deck__name')?.textContent ?? ''");
    close_and_stay(app, page, out);
  });
  return out;
}

class DesktopLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The output is recorded from the JACK server the test script started.
    if (!test::missing_services(test::XTest | test::Jack).empty()) return;
    scenario_ = new Scenario(run_scenario());
  }
  static void TearDownTestSuite() {
    delete scenario_;
    scenario_ = nullptr;
  }
  void SetUp() override {
    MORVA_REQUIRE_SERVICES(test::XTest | test::Jack);
    ASSERT_EQ(scenario_->failure, "");
  }
  static Scenario* scenario_;
};
Scenario* DesktopLoad::scenario_ = nullptr;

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
  EXPECT_NEAR(s.beats[0], 60.0 / 128, 0.002) << "the decks: " << s.after;
  // Synced, deck 2 follows the lead's tempo and clicks with it.
  EXPECT_EQ(s.synced, "true");
  EXPECT_NEAR(s.beats[1], 60.0 / 128, 0.002) << "the decks: " << s.after;
  // Compared where the recorder heard the lead's click and the quiet before it.
  ASSERT_GE(s.offsets.size(), 5u);
  EXPECT_LT(*std::max_element(s.offsets.begin(), s.offsets.end()), 0.002) << testing::PrintToString(s.offsets);
}

TEST_F(DesktopLoad, TheWindowShowsTheGridOfFourDecksWithTheMixer) {
  const Scenario& s = *scenario_;
  EXPECT_EQ(s.grid_class, "app__decks app__decks--mixer app__decks--4");
  // Each cell is drawn: a deck panel's texts, buttons and lines, not an empty area.
  ASSERT_EQ(s.cell_colours.size(), 4u) << "the screen could not be read";
  for (std::size_t colours : s.cell_colours) EXPECT_GE(colours, 16u) << "see " MORVA_SCREENSHOT;
}

TEST_F(DesktopLoad, TheLeadPlaysOnThroughRebuildsToTwoAndFourDecks) {
  const Scenario& s = *scenario_;
  EXPECT_EQ(s.rebuild_titles, (std::vector<std::string>{"Rebuild the session?", "Rebuild the session?"}));
  EXPECT_EQ(s.rebuilt_cells, (std::vector<int>{2, 4}));
  // Four seconds at 128 BPM hold eight clicks; a loaded machine's recorder may lose a few.
  ASSERT_EQ(s.rebuilt_clicks.size(), 2u);
  for (std::size_t clicks : s.rebuilt_clicks) EXPECT_GE(clicks, 5u) << testing::PrintToString(s.rebuilt_state);
  EXPECT_EQ(s.track_after, "click 128.wav");
}

TEST_F(DesktopLoad, TheSyncedDeckClicksWithTheLeadAfterEachRebuild) {
  const Scenario& s = *scenario_;
  ASSERT_EQ(s.rebuilt_offsets.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(testing::Message() << "rebuild " << k + 1 << ": " << s.rebuilt_state[k]);
    const std::vector<double>& offsets = s.rebuilt_offsets[k];
    // Compared where the recorder heard the lead's click and the quiet before it.
    ASSERT_GE(offsets.size(), 5u) << "deck 2 is not heard";
    EXPECT_LT(*std::max_element(offsets.begin(), offsets.end()), 0.002) << testing::PrintToString(offsets);
  }
}

TEST_F(DesktopLoad, ClosingTheWindowWithLoadedDecksAsksAndStayKeepsIt) {
  const Scenario& s = *scenario_;
  EXPECT_EQ(s.windows_while_asking, 2u) << "the close did not ask; before it: " << s.before_close;
  EXPECT_TRUE(s.running_after_stay);
}

}  // namespace
