#include "xtest_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace morva::test {

bool has_xtest() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  int event_base, error_base, major, minor;
  bool ok = XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
  XCloseDisplay(d);
  return ok;
}

void drag_pointer(int from_x, int from_y, int to_x, int to_y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  move(from_x, from_y);
  XTestFakeButtonEvent(d, 1, True, 0);
  XFlush(d);
  for (int i = 1; i <= 40; ++i) move(from_x + (to_x - from_x) * i / 40, from_y + (to_y - from_y) * i / 40);
  for (int i = 0; i < 10; ++i) move(to_x + (i % 2), to_y);
  move(to_x, to_y);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
  XCloseDisplay(d);
}



namespace {

bool find_in(Display* d, Window w, const char* title, int& x, int& y, int& width, int& height) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
      Window child;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      width = a.width;
      height = a.height;
      return true;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_in(d, children[i], title, x, y, width, height);
  if (children) XFree(children);
  return found;
}

}  // namespace

bool find_window(const char* title, int& x, int& y, int& width, int& height) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const bool found = find_in(d, DefaultRootWindow(d), title, x, y, width, height);
  XCloseDisplay(d);
  return found;
}

}  // namespace morva::test
