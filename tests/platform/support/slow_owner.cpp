// A clipboard owner for the desktop tests that answers slowly or never: it takes the
// CLIPBOARD with a UTF8_STRING text, prints "owning" once it holds it, and for every
// request prints "request <target>", then waits the given milliseconds before it
// answers (a negative wait: never). Usage: vorrel_slow_owner WAIT_MS TEXT
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  long wait_ms = std::strtol(argv[1], nullptr, 10);
  std::string text = argv[2];
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Atom targets = XInternAtom(dpy, "TARGETS", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
  if (XGetSelectionOwner(dpy, clipboard) != win) return 1;
  std::printf("owning\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent& rq = ev.xselectionrequest;
    char* name = XGetAtomName(dpy, rq.target);
    std::printf("request %s\n", name ? name : "?");
    std::fflush(stdout);
    if (name) XFree(name);
    if (wait_ms < 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    reply.property = rq.property;
    if (rq.target == targets) {
      Atom list[] = {targets, utf8};
      XChangeProperty(dpy, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
    } else if (rq.target == utf8) {
      XChangeProperty(dpy, rq.requestor, rq.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else {
      reply.property = None;
    }
    XSendEvent(dpy, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }
}
