// Bridge throughput and latency in the real WebKitGTK webview: a small JSON round trip, a 64 MiB
// raw upload and a 16 ms stream of 10 KB events, each measured against the same page talking to
// a loopback HTTP server in the same run; then how long the window's main thread stalls (the
// worst reply of a command pinged every 5 ms, timed from when it was due) while the page sends a
// 100 MB JSON body, a 100 MB raw body and a 50 MB event, beside the same ping with no load, and
// where the worst of those replies waited (the page's thread, the way in, the way back).
// Starts its own Xvfb when there is no display.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "morva/config/app_context.h"
#include "morva/shell/app.h"
#include "morva/shell/args.h"
#include "test_assets.h"
#include "webview_harness.h"

using namespace morva;
using shell::Json;
namespace fs = std::filesystem;

namespace {

pid_t spawn(std::vector<std::string> argv, int* out_fd) {
  int fds[2];
  if (out_fd && pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (out_fd) {
      dup2(fds[1], 1);
      close(fds[0]);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (out_fd) {
    close(fds[1]);
    *out_fd = fds[0];
  }
  return pid;
}

// The longest gap between two runs of a 1 ms timer on the window's main thread since the last
// read: what the shell's own thread stalled, apart from the page's and WebKit's processes.
struct MainThreadGaps {
  gint64 last_us = 0;
  gint64 longest_us = 0;
  static gboolean tick(gpointer data) {
    auto* g = static_cast<MainThreadGaps*>(data);
    const gint64 now = g_get_monotonic_time();
    if (g->last_us) g->longest_us = std::max(g->longest_us, now - g->last_us);
    g->last_us = now;
    return G_SOURCE_CONTINUE;
  }
  double take_ms() {
    const double ms = static_cast<double>(longest_us) / 1000.0;
    longest_us = 0;
    return ms;
  }
};

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  pid_t xvfb = -1;
  if (std::getenv("DISPLAY") == nullptr) {
    for (int n = 150; n < 200; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      xvfb = spawn({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, nullptr);
      for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
      break;
    }
  }
  int server_out = -1;
  pid_t server = spawn({MORVA_PYTHON, MORVA_HTTP_SERVER}, &server_out);
  char line[32] = {};
  FILE* f = fdopen(server_out, "r");
  if (!f || !fgets(line, sizeof line, f)) {
    std::fprintf(stderr, "shell_bridge_bench: the HTTP baseline did not start\n");
    return 1;
  }
  int port = std::atoi(line);

  auto assets = test::OwnedAssets::from_folder(MORVA_BENCH_PAGE);
  auto ctx = config::build_app_context(assets.table());
  ctx.config.content_security_policy.clear();  // the baseline's page talks to a loopback HTTP server
  Json report;
  MainThreadGaps gaps;
  g_timeout_add(1, &MainThreadGaps::tick, &gaps);
  shell::Builder b;
  b.invoke_handler([&](shell::Invocation& inv, shell::App& app) {
    if (inv.command == "bench_echo") {
      inv.reply->ok(inv.json());
    } else if (inv.command == "bench_gap") {
      inv.reply->ok(gaps.take_ms());
    } else if (inv.command == "bench_ping") {
      inv.reply->ok(wall_ms());  // when the main thread handled it, for the worst reply's split
    } else if (inv.command == "bench_sink") {
      inv.reply->ok(Json{{"length", inv.has_bytes() ? inv.bytes().size() : inv.json().size()}});
    } else if (inv.command == "bench_upload") {
      inv.reply->ok(Json{{"length", inv.bytes().size()}});
    } else if (inv.command == "bench_config") {
      inv.reply->ok(Json{{"port", port}, {"roundTrips", 2000}, {"uploads", 3}, {"events", 125}});
    } else if (inv.command == "bench_stream") {
      int count = *shell::arg<int>(inv, "count");
      inv.reply->ok(nullptr);
      std::thread([&app, count] {
        std::string pad(10 * 1024, 'x');
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
          std::this_thread::sleep_until(next);
          next += std::chrono::milliseconds(16);
          app.emit("bench://tick", Json{{"i", i}, {"sent", wall_ms()}, {"pad", pad}});
        }
      }).detach();
    } else if (inv.command == "bench_report") {
      report = inv.json();
      inv.reply->ok(nullptr);
      app.quit();
    } else {
      return false;
    }
    return true;
  });
  test::TempDir data;
  if (test::run_app(b, std::move(ctx), data.path, std::chrono::minutes(10)) < 0) return 1;
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  if (report.is_null()) {
    std::fprintf(stderr, "shell_bridge_bench: the page did not report\n");
    return 1;
  }
  auto num = [&](const Json& j) { return j.is_number() ? j.get<double>() : NAN; };
  double rt_b = num(report["bridgeRoundTripUs"]), rt_h = num(report["httpRoundTripUs"]);
  double up_b = num(report["bridgeUploadMs"]), up_h = num(report["httpUploadMs"]);
  const Json &ev_b = report["bridgeEvents"], &ev_h = report["httpEvents"];
  std::printf("shell bridge vs loopback HTTP (python3 http.server, same page, same run)\n");
  std::printf("  %-34s %12s %12s %8s\n", "", "bridge", "http", "ratio");
  std::printf("  %-34s %10.1f us %10.1f us %8.2f\n", "small JSON round trip", rt_b, rt_h, rt_b / rt_h);
  std::printf("  %-34s %10.1f ms %10.1f ms %8.2f\n", "64 MiB raw upload", up_b, up_h, up_b / up_h);
  std::printf("  %-34s %10.0f MB/s %8.0f MB/s\n", "  upload throughput", 64.0 * 1.048576 / (up_b / 1000.0),
              64.0 * 1.048576 / (up_h / 1000.0));
  std::printf("  %-34s %10.2f ms %10.2f ms %8.2f\n", "16 ms 10 KB events, mean delay", num(ev_b["mean"]), num(ev_h["mean"]),
              num(ev_b["mean"]) / num(ev_h["mean"]));
  std::printf("  %-34s %10.2f ms %10.2f ms %8.2f\n", "16 ms 10 KB events, max delay", num(ev_b["max"]), num(ev_h["max"]),
              num(ev_b["max"]) / num(ev_h["max"]));
  std::printf("  events received: bridge %d, http %d (ratio < 1: the bridge is faster)\n", ev_b["count"].get<int>(),
              ev_h["count"].get<int>());
  const Json& st = report["stall"];
  double idle = num(st["idleMs"]);
  const Json& gap = report["mainThreadGap"];
  std::printf("main-thread stall: worst reply of a command pinged every 5 ms (from when it was due), where that reply\n"
              "waited (page: it went out late; in: page to the shell's handler; back: handler to page; wall clocks of two\n"
              "processes, +-1 ms), and the shell main thread's longest gap between two 1 ms timer runs (same run;\n"
              "goal: worst reply <= 16 ms over idle)\n");
  std::printf("  %-20s %10s %17s %7s %7s %7s %10s\n", "", "worst", "over idle", "page", "in", "back", "main gap");
  const std::pair<const char*, const char*> loads[] = {{"no load", "idleMs"},
                                                       {"100 MB JSON body", "json100MbMs"},
                                                       {"100 MB raw body", "raw100MbMs"},
                                                       {"50 MB event", "event50MbMs"}};
  const Json& split = report["worstSplit"];
  for (const auto& [label, key] : loads) {
    const Json& w = split.contains(key) ? split[key] : Json::object();
    std::printf("  %-20s %7.1f ms %+14.1f ms %7.1f %7.1f %7.1f %7.1f ms\n", label, num(st[key]), num(st[key]) - idle,
                num(w.value("page", Json())), num(w.value("in", Json())), num(w.value("back", Json())), num(gap[key]));
  }
  return 0;
}
