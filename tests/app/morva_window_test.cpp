// The real `morva` executable under the test display: it opens its window with the interface,
// the screen is not blank, and it ends cleanly (status 0) when asked to quit by SIGTERM or SIGHUP,
// even when the signal comes during start-up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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

pid_t start_morva(const std::string& home) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    execl(MORVA_EXECUTABLE, MORVA_EXECUTABLE, nullptr);
    _exit(127);
  }
  return pid;
}

// The exit status, or -1 after killing a process that did not end within 10 s.
int wait_exit(pid_t pid) {
  int status = -1;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The signals the process catches (the SigCgt mask of /proc/<pid>/status).
std::uint64_t caught_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

std::string temp_home() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morva-home-XXXXXX").string();
  return mkdtemp(tmpl.data());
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
  std::string home = temp_home();
  pid_t pid = start_morva(home);
  ASSERT_GT(pid, 0);
  // Wait until the interface has drawn something.
  std::size_t colours = 0;
  for (int i = 0; i < 150 && colours < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "morva ended early, status " << status;
    colours = screen_colours();
  }
  EXPECT_GE(colours, 8u) << "the screen stayed blank (" << before << " colours before start)";
  kill(pid, GetParam());
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home) / ".local/share/net.morva.app"));
  std::filesystem::remove_all(home);
}

// The handlers exist before the window (no web process has been started yet), and a signal
// that comes then still ends the program through the orderly quit.
TEST_P(MorvaExecutable, ASignalDuringStartUpQuitsCleanly) {
  std::string home = temp_home();
  pid_t pid = start_morva(home);
  ASSERT_GT(pid, 0);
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
  kill(pid, GetParam());
  EXPECT_EQ(kids.str(), "") << "the web processes were started before the handler";
  EXPECT_EQ(wait_exit(pid), 0);
  std::filesystem::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(Signals, MorvaExecutable, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGHUP"; });

}  // namespace
