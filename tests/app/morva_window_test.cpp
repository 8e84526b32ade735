// The real `morva` executable under the test display: it opens its window with the interface,
// the screen is not blank, and it ends cleanly (status 0) when asked to quit by SIGTERM or SIGHUP,
// even when the signal comes during start-up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "webview_harness.h"

using namespace morva;

namespace {

// Distinct colours over a grid of the root window's pixels.
std::size_t screen_colours() {
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (shot == nullptr) return 0;
  std::set<std::uint32_t> colours;
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4) {
      const guchar* p = px + y * stride + x * n;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  g_object_unref(shot);
  return colours.size();
}

// The signals the process catches (the SigCgt mask of /proc/<pid>/status).
std::uint64_t caught_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

class MorvaExecutable : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  }
};

TEST_P(MorvaExecutable, ShowsItsWindowAndQuitsCleanlyOnTheSignal) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::size_t before = screen_colours();
  test::TempDir home;
  test::AppProcess app(MORVA_EXECUTABLE, home.path);
  // Wait until the interface has drawn something.
  std::size_t colours = 0;
  for (int i = 0; i < 150 && colours < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(app.running()) << "morva ended early, status " << app.quit();
    colours = screen_colours();
  }
  EXPECT_GE(colours, 8u) << "the screen stayed blank (" << before << " colours before start)";
  EXPECT_EQ(app.quit(GetParam()), 0);
  EXPECT_TRUE(std::filesystem::exists(home.path / ".local/share/net.morva.app"));
}

// The handlers exist before the window (no web process has been started yet), and a signal
// that comes then still ends the program through the orderly quit.
TEST_P(MorvaExecutable, ASignalDuringStartUpQuitsCleanly) {
  test::TempDir home;
  test::AppProcess app(MORVA_EXECUTABLE, home.path);
  const pid_t pid = app.pid();
  const std::uint64_t bit = std::uint64_t(1) << (GetParam() - 1);
  bool caught = false;
  for (int i = 0; i < 5000 && !caught; ++i) {
    caught = (caught_signals(pid) & bit) != 0;
    if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(caught) << "no handler for the signal within 2.5 s";
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::stringstream kids;
  kids << children.rdbuf();
  EXPECT_EQ(app.quit(GetParam()), 0);
  EXPECT_EQ(kids.str(), "") << "the web processes were started before the handler";
}

INSTANTIATE_TEST_SUITE_P(Signals, MorvaExecutable, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGHUP"; });

}  // namespace
