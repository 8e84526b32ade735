/*
 * Fakes pointer and key input through XTest, looks up windows by title and reads pixels back from
 * the screen. Each operation opens a display connection of its own and closes it before it
 * returns, so calls share no state and need no GTK loop. Title lookups all rest on one recursive
 * walk from the root window. When the display cannot be opened, the result is false or empty, or
 * the input is not sent.
 */
#include "xtest_pointer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstring>
#include <utility>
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
  // Xlib buffers requests, so each move is flushed; the pause spreads the motion out in time for
  // the receiving window. Screen -1 is the one the pointer is on.
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  move(from_x, from_y);
  XTestFakeButtonEvent(d, 1, True, 0);
  XFlush(d);
  // Multiplying before dividing keeps the integer steps even and ends exactly on the target: from
  // 0 to 100, step 1 gives 2 and step 40 gives 100.
  for (int i = 1; i <= 40; ++i) move(from_x + (to_x - from_x) * i / 40, from_y + (to_y - from_y) * i / 40);
  // Alternates between two neighbouring pixels, so that the target keeps getting motion for about
  // 200 ms before the release. The last step leaves the pointer one pixel to the right, hence the
  // move after it.
  for (int i = 0; i < 10; ++i) move(to_x + (i % 2), to_y);
  move(to_x, to_y);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
  XCloseDisplay(d);
}

namespace {

// Walks the window tree below `w`, adding the viewable windows named `title`.
void find_in(Display* d, Window w, const char* title, std::vector<std::pair<Window, ScreenFrame>>& found) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
      ScreenFrame f;
      Window child;
      // The attributes give a position relative to the parent, which may be a window manager's
      // frame, so the window's own origin is translated to root coordinates.
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &f.x, &f.y, &child);
      f.width = a.width;
      f.height = a.height;
      found.emplace_back(w, f);
    }
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  // XQueryTree lists children from bottom to top, which gives the matches their stacking order.
  for (unsigned int i = 0; i < n; ++i) find_in(d, children[i], title, found);
  if (children) XFree(children);
}

std::vector<std::pair<Window, ScreenFrame>> windows_named(Display* d, const char* title) {
  std::vector<std::pair<Window, ScreenFrame>> found;
  find_in(d, DefaultRootWindow(d), title, found);
  return found;
}

}  // namespace

bool find_window(const char* title, int& x, int& y, int& width, int& height) {
  const std::vector<ScreenFrame> found = find_windows(title);
  if (found.empty()) return false;
  x = found.front().x;
  y = found.front().y;
  width = found.front().width;
  height = found.front().height;
  return true;
}

std::vector<ScreenFrame> find_windows(const char* title) {
  std::vector<ScreenFrame> out;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return out;
  for (const auto& [w, f] : windows_named(d, title)) out.push_back(f);
  XCloseDisplay(d);
  return out;
}

bool request_close(const char* title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const auto found = windows_named(d, title);
  if (!found.empty()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = found.front().first;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    // With an empty event mask the server delivers the event to the client that created the
    // window. True then means the request was sent, not that the window has closed.
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, found.front().first, False, NoEventMask, &e);
    XFlush(d);
  }
  XCloseDisplay(d);
  return !found.empty();
}

void move_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
  XCloseDisplay(d);
}

void press_key(const char* keysym) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
  // Code 0 means that the name is unknown or no key carries it; nothing is pressed then.
  if (code != 0) {
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    XFlush(d);
  }
  XCloseDisplay(d);
}

std::vector<std::uint32_t> screen_pixels(const ScreenFrame& f) {
  std::vector<std::uint32_t> out;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr || f.width <= 0 || f.height <= 0) {
    if (d) XCloseDisplay(d);
    return out;
  }
  // The frame must lie wholly on the screen, or the server answers with a BadMatch error.
  XImage* image = XGetImage(d, DefaultRootWindow(d), f.x, f.y, static_cast<unsigned>(f.width),
                            static_cast<unsigned>(f.height), AllPlanes, ZPixmap);
  if (image != nullptr) {
    out.reserve(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height));
    // The pixel at (x, y) lands at index y * width + x; the mask keeps the low 24 bits.
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace morva::test
