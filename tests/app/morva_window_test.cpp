// The real `morva` executable under the test display: it opens its window with the interface,
// the screen is not blank, and it ends cleanly (status 0) when asked to quit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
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

TEST(MorvaExecutable, ShowsItsWindowAndQuitsCleanly) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::size_t before = screen_colours();

  std::string tmpl = (std::filesystem::temp_directory_path() / "morva-home-XXXXXX").string();
  std::string home = mkdtemp(tmpl.data());
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    execl(MORVA_EXECUTABLE, MORVA_EXECUTABLE, nullptr);
    _exit(127);
  }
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
  kill(pid, SIGTERM);
  int status = -1;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "morva did not quit within 10 s";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home) / ".local/share/net.morva.app"));
  std::filesystem::remove_all(home);
}

}  // namespace
