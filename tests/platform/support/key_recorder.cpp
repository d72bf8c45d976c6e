// A small X client for the desktop tests: maps a 200x200 window at (100, 100), takes
// the keyboard focus, prints "ready <window id>" once the server says it has it, and
// then one line per event:
//   press|release <keysym name> <modifier state>   and   button <number>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace {

// Under a window manager the window becomes viewable only once its frame is mapped;
// a focus request before that fails with BadMatch, which must not end the recorder.
int ignore_error(Display*, XErrorEvent*) { return 0; }

bool viewable(Display* dpy, Window win) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy, win, &attrs) && attrs.map_state == IsViewable;
}

bool focused(Display* dpy, Window win) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  return focus == win;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  XSetErrorHandler(ignore_error);
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 200, 200, 0, 0, 0);
  XSelectInput(
      dpy, win,
      KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask | VisibilityChangeMask);
  XMapWindow(dpy, win);
  XEvent ev;
  // Each of these events may be the one after which the window can take the focus
  // (mapped, its frame mapped, the window manager done focusing): ask again until
  // the server reports the focus on the window.
  for (;;) {
    XNextEvent(dpy, &ev);
    if (ev.type != MapNotify && ev.type != VisibilityNotify && ev.type != FocusIn && ev.type != FocusOut &&
        ev.type != ReparentNotify && ev.type != ConfigureNotify)
      continue;
    if (focused(dpy, win)) break;
    if (viewable(dpy, win)) {
      XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
      XSync(dpy, False);
      if (focused(dpy, win)) break;
    }
  }
  std::printf("ready %lu\n", win);
  std::fflush(stdout);
  for (;;) {
    XNextEvent(dpy, &ev);
    if (ev.type == KeyPress || ev.type == KeyRelease) {
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      const char* name = XKeysymToString(sym);
      std::printf("%s %s %u\n", ev.type == KeyPress ? "press" : "release", name ? name : "?", ev.xkey.state);
    } else if (ev.type == ButtonPress) {
      std::printf("button %u\n", ev.xbutton.button);
    }
    std::fflush(stdout);
  }
}
