// A small X client for the desktop tests: maps a 200x200 window at (100, 100), takes
// the keyboard focus, prints "ready <window id>" and then one line per event:
//   press|release <keysym name> <modifier state>   and   button <number>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 200, 200, 0, 0, 0);
  XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask);
  XMapWindow(dpy, win);
  XEvent ev;
  do {
    XNextEvent(dpy, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  XSync(dpy, False);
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
