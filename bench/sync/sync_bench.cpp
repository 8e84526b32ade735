// The beat offset of two synced decks at the JACK output: deck 1 (the lead, 128 BPM clicks on the
// left) and deck 2 (124 BPM clicks on the right, synced to it, key-locked), after each of three
// moves: syncing again from off the beat, a quantised jump of the follower to the next phrase,
// and a 2 % tempo change of the lead. Each move is made MORVA_BENCH_TRIALS (10) times with the
// native back end's own moves (the engine aligns, jumps at the beat, seeks relatively), then as
// many times with those optional moves hidden, so the interface's controller takes its page-side
// fallbacks (seeks to where it predicts the decks will be); both in the same run of the real
// program, on the JACK dummy server that scripts/with-services.sh starts. The offset of a recording is the median over it of
// how far each of deck 2's clicks lies from the nearest of deck 1's (signed); a sync's figure is
// the offset after it, a jump's or a tempo change's how much it moved the offset. Goal: native
// p95 <= 1 ms and <= 1/5 of the fallback's. Needs a display (scripts/with-services.sh make bench).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "webview_harness.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr double kSeconds = 240;  // long enough for every trial of a session

bool make_click_track(const fs::path& file, double bpm, const char* remix) {
  const double beat = 60.0 / bpm;
  const std::string cmd = "sox -q -n -r 44100 '" + file.string() + "' synth 0.005 square 1000 vol 0.5 pad 0 " +
                          std::to_string(beat - 0.005) + " repeat " + std::to_string(static_cast<int>(kSeconds / beat) - 1) +
                          " remix " + remix;
  return std::system(cmd.c_str()) == 0;
}

// Runs a promise-returning call of the page and waits for its outcome (left in a page global).
std::string await_page(morva::test::Inspector& page, const std::string& call, std::chrono::seconds limit) {
  page.eval("window.__benchDone = null; (" + call +
            ").then(v => (window.__benchDone = String(v)), e => (window.__benchDone = 'error: ' + e)), ''");
  if (!page.wait_for("window.__benchDone !== null", limit)) return "error: no answer";
  return page.eval("window.__benchDone");
}

// The median of deck 2's clicks less deck 1's nearest, where the recorder heard the click and the
// quiet before it; none when fewer than four such clicks were heard.
std::optional<double> median_offset(const morva::test::Recording& r) {
  const auto onsets = morva::test::onsets(r);
  std::vector<double> offsets;
  for (double t : onsets[1]) {
    if (!morva::test::recorded(r, t - 0.06, t + 0.01)) continue;
    double best = 1;
    for (double u : onsets[0])
      if (std::fabs(t - u) < std::fabs(best)) best = t - u;
    offsets.push_back(best);
  }
  if (offsets.size() < 4) return std::nullopt;
  std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
  return offsets[offsets.size() / 2];
}

double quantile(std::vector<double> xs, double q) {
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * static_cast<double>(xs.size())))];
}

struct Row {
  std::string move, mode;
  std::vector<double> offsets;  // seconds, one per trial
  int unheard = 0;
};

// One session of the page with the native moves or the fallbacks: every move, `trials` times.
bool run_session(morva::test::Inspector& page, bool fallback, const std::vector<fs::path>& tracks, int trials,
                 std::vector<Row>& rows) {
  const Json list = {{{"path", tracks[0].string()}, {"bpm", 128}, {"seconds", kSeconds}},
                     {{"path", tracks[1].string()}, {"bpm", 124}, {"seconds", kSeconds}}};
  const std::string started = await_page(
      page, "window.syncBench.start(" + std::string(fallback ? "true" : "false") + ", " + list.dump() + ")",
      std::chrono::seconds(60));
  if (started != "ok") {
    std::fprintf(stderr, "sync_bench: the session did not start: %s\n", started.c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const char* move : {"sync", "jump", "tempo"}) {
    Row row{move, fallback ? "page fallback" : "native", {}, 0};
    const bool sync = std::string(move) == "sync";
    // A loaded machine's recorder misses cycles: a trial whose clicks were not heard is made again,
    // up to as many times as there are trials.
    for (int k = 0; k < 2 * trials && static_cast<int>(row.offsets.size()) < trials; ++k) {
      if (page.eval("window.syncBench.rewind()") == "yes") std::this_thread::sleep_for(std::chrono::seconds(2));
      std::optional<double> before = 0.0;
      if (!sync) before = median_offset(morva::test::record_output("morva", 3));
      // A move at a random point of the beat.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 470));
      page.eval("window.syncBench.move('" + std::string(move) + "')");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the move has landed
      const std::optional<double> after = median_offset(morva::test::record_output("morva", 3.5));
      if (!before || !after) ++row.unheard;
      else row.offsets.push_back(std::fabs(*after - *before));
    }
    rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("sync_bench: skipped, no display (run it under scripts/with-services.sh)\n");
    return 0;
  }
  const int trials = std::max(1, std::atoi(std::getenv("MORVA_BENCH_TRIALS") ?: "10"));
  if (!morva::test::jack_server_answers()) {
    std::fprintf(stderr, "sync_bench: no JACK server answers (run it under scripts/with-services.sh)\n");
    return 1;
  }
  morva::test::TempDir dir;
  const std::vector<fs::path> tracks = {dir.path / "lead 128.wav", dir.path / "follower 124.wav"};
  if (!make_click_track(tracks[0], 128, "1 0") || !make_click_track(tracks[1], 124, "0 1")) {
    std::fprintf(stderr, "sync_bench: sox could not make the click tracks\n");
    return 1;
  }
  morva::test::AppProcess app(MORVA_EXECUTABLE, dir.path);
  morva::test::Inspector page;
  if (!page.open(app.inspector_port()) || !page.wait_for("window.syncBench !== undefined", std::chrono::seconds(30))) {
    std::fprintf(stderr, "sync_bench: the program's page did not come up\n");
    return 1;
  }
  std::vector<Row> rows;
  for (bool fallback : {false, true})
    if (!run_session(page, fallback, tracks, trials, rows)) return 1;

  std::printf("beat offset of two synced decks at the JACK output (ms), %d trials a move\n", trials);
  std::printf("%-6s %-14s %7s %7s %7s %8s\n", "move", "moves", "p50", "p95", "max", "unheard");
  for (const Row& r : rows) {
    if (r.offsets.empty()) {
      std::printf("%-6s %-14s %7s %7s %7s %8d\n", r.move.c_str(), r.mode.c_str(), "-", "-", "-", r.unheard);
      continue;
    }
    std::printf("%-6s %-14s %7.2f %7.2f %7.2f %8d\n", r.move.c_str(), r.mode.c_str(), 1e3 * quantile(r.offsets, 0.5),
                1e3 * quantile(r.offsets, 0.95), 1e3 * *std::max_element(r.offsets.begin(), r.offsets.end()), r.unheard);
  }
  for (std::size_t k = 0; k < rows.size() / 2; ++k) {
    const Row& native = rows[k];
    const Row& page_side = rows[k + rows.size() / 2];
    if (native.offsets.empty() || page_side.offsets.empty()) continue;
    const double n = quantile(native.offsets, 0.95), p = quantile(page_side.offsets, 0.95);
    std::printf("%-6s native p95 %.2f ms (goal <= 1 ms), %.2f of the fallback's (goal <= 0.20)\n", native.move.c_str(),
                1e3 * n, p > 0 ? n / p : 0.0);
  }
  return 0;
}
