// Pointer and key input on the test display through XTest, and what the screen shows (kept
// apart: Xlib's macros clash with gtest).
#pragma once

#include <cstdint>
#include <vector>

namespace morva::test {

struct ScreenFrame {
  int x = 0, y = 0, width = 0, height = 0;
};

bool has_xtest();
// Presses the first button at `from`, moves in small steps to `to` and releases there.
void drag_pointer(int from_x, int from_y, int to_x, int to_y);
// The root-window frame of the first top-level window whose name is `title`; false when none.
bool find_window(const char* title, int& x, int& y, int& width, int& height);
// Every viewable window named `title`, in stacking order (a GTK dialog takes its parent's title,
// so it comes after it).
std::vector<ScreenFrame> find_windows(const char* title);
// Sends the first window named `title` what a window manager sends when the user closes it.
bool request_close(const char* title);
void move_pointer(int x, int y);
// Presses and releases the key of this X keysym name ("Escape") where the keyboard focus is.
void press_key(const char* keysym);
// The screen's pixels inside `frame`, 0xRRGGBB row by row; empty when the screen cannot be read.
std::vector<std::uint32_t> screen_pixels(const ScreenFrame& frame);

}  // namespace morva::test
