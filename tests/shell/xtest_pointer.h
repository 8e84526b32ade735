// Pointer input on the test display through XTest (kept apart: Xlib's macros clash with gtest).
#pragma once

namespace morva::test {

bool has_xtest();
// Presses the first button at `from`, moves in small steps to `to` and releases there.
void drag_pointer(int from_x, int from_y, int to_x, int to_y);
// The root-window frame of the first top-level window whose name is `title`; false when none.
bool find_window(const char* title, int& x, int& y, int& width, int& height);

}  // namespace morva::test
