// Start to first frame in the real shell (WebKitGTK): the interface's deck grid beside the start
// page it had before the frame, each in a build of the real program over that page with a probe
// imported first (web/bench/frame-shell). Each run starts the program afresh and reads through
// the inspector the start of the first animation frame that holds the deck grid (or the start
// page's status line), from the page's navigation start and from the program's start, the first
// contentful paint, and where the time before that frame went (the probe's phases: the script
// begins, the grid is mounted, the frame begins, its rendering is done). Prints the medians of
// MORVA_BENCH_RUNS (9) runs per page as JSON on one line, for bench/frame.mjs (web/), which runs
// it beside Chromium. Needs a display (scripts/with-services.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "webview_harness.h"

namespace {

using Json = nlohmann::json;

struct Run {
  double frame = 0;       // ms from the page's navigation start
  double from_start = 0;  // ms from the program's start
  std::optional<double> fcp;
  Json phases;  // the probe's marks, ms from the navigation start
};

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<Run> one_run(const char* executable) {
  morva::test::TempDir home;
  const double started = epoch_ms();
  morva::test::AppProcess app(executable, home.path);
  morva::test::Inspector page;
  if (!page.open(app.inspector_port(), std::chrono::seconds(30)) ||
      !page.wait_for("window.__firstFrame !== undefined", std::chrono::seconds(30)))
    return std::nullopt;
  // The paint entry follows the frame; a webview without paint timing leaves it out.
  page.wait_for("performance.getEntriesByName('first-contentful-paint').length > 0", std::chrono::seconds(2));
  const Json r = Json::parse(page.eval("JSON.stringify([window.__firstFrame, performance.timeOrigin, "
                                       "performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null, "
                                       "window.__phases])"),
                             nullptr, false);
  app.quit();
  if (!r.is_array() || r.size() != 4 || !r[0].is_number() || !r[3].is_object()) return std::nullopt;
  Run run{r[0].get<double>(), r[1].get<double>() + r[0].get<double>() - started, std::nullopt, r[3]};
  if (r[2].is_number()) run.fcp = r[2].get<double>();
  return run;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

Json summary(const std::vector<Run>& runs) {
  std::vector<double> frames, starts, paints;
  for (const Run& r : runs) {
    frames.push_back(r.frame);
    starts.push_back(r.from_start);
    if (r.fcp) paints.push_back(*r.fcp);
  }
  // Each phase the probe names, as the median of the runs that report it.
  Json phases = Json::object();
  for (const auto& [name, _] : runs.front().phases.items()) {
    std::vector<double> at;
    for (const Run& r : runs)
      if (r.phases.contains(name) && r.phases[name].is_number()) at.push_back(r.phases[name].get<double>());
    if (!at.empty()) phases[name] = median(at);
  }
  return Json{{"frame", median(frames)},
              {"fromStart", median(starts)},
              {"fcp", paints.empty() ? Json() : Json(median(paints))},
              {"phases", phases}};
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("{\"skipped\":\"no display (run it under scripts/with-services.sh)\"}\n");
    return 0;
  }
  const int runs = std::max(1, std::atoi(std::getenv("MORVA_BENCH_RUNS") ?: "9"));
  std::vector<Run> grid, start;
  // Alternated, so a change of the machine's load falls on both pages alike.
  for (int i = 0; i < runs; ++i) {
    for (auto [executable, into] : {std::pair{MORVA_FRAME_START_APP, &start}, std::pair{MORVA_FRAME_GRID_APP, &grid}}) {
      auto run = one_run(executable);
      if (!run) {
        std::fprintf(stderr, "frame_pages: %s did not show its first frame\n", executable);
        return 1;
      }
      into->push_back(*run);
    }
  }
  std::printf("%s\n", Json{{"runs", runs}, {"start", summary(start)}, {"grid", summary(grid)}}.dump().c_str());
  return 0;
}
