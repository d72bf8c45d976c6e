// A clipboard owner for the desktop tests that answers slowly or never: it takes the
// CLIPBOARD with a UTF8_STRING text, prints "owning" once it holds it, and for every
// request prints "request <target>", then waits the given milliseconds before it
// answers (a negative wait: never). With PIECE_BYTES the text goes in pieces (INCR) of
// that size; with STOP_AFTER only that many pieces are sent, then none ("stopped").
// TEXT "@PATH" offers the bytes of that file as image/png instead.
// Usage: vorrel_slow_owner WAIT_MS TEXT [PIECE_BYTES [STOP_AFTER]]
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// A transfer in pieces: the next one goes when the requestor deletes the property.
struct Pieces {
  Window requestor = None;
  Atom property = None;
  size_t offset = 0;
  long sent = 0;
  bool done = true;
};

void say(const char* what, const char* name = nullptr) {
  std::printf(name ? "%s %s\n" : "%s\n", what, name);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return 2;
  long wait_ms = std::strtol(argv[1], nullptr, 10);
  std::string text = argv[2];
  size_t piece = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  long stop_after = argc > 4 ? std::strtol(argv[4], nullptr, 10) : -1;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Atom targets = XInternAtom(dpy, "TARGETS", False);
  Atom offered = XInternAtom(dpy, "UTF8_STRING", False);
  if (text.starts_with("@")) {
    std::ifstream file(text.substr(1), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    offered = XInternAtom(dpy, "image/png", False);
  }
  Atom incr = XInternAtom(dpy, "INCR", False);
  XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
  if (XGetSelectionOwner(dpy, clipboard) != win) return 1;
  say("owning");
  Pieces p;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == PropertyNotify && !p.done && ev.xproperty.window == p.requestor && ev.xproperty.atom == p.property &&
        ev.xproperty.state == PropertyDelete) {
      if (p.sent == stop_after) {
        p.done = true;
        say("stopped");
        continue;
      }
      size_t n = std::min(piece, text.size() - p.offset);
      XChangeProperty(dpy, p.requestor, p.property, offered, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data() + p.offset), static_cast<int>(n));
      p.offset += n;
      ++p.sent;
      p.done = n == 0;
      XFlush(dpy);
      continue;
    }
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent& rq = ev.xselectionrequest;
    char* name = XGetAtomName(dpy, rq.target);
    say("request", name ? name : "?");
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
      Atom list[] = {targets, offered};
      XChangeProperty(dpy, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
    } else if (rq.target == offered && piece > 0) {
      XSelectInput(dpy, rq.requestor, PropertyChangeMask);
      long size = static_cast<long>(text.size());
      XChangeProperty(dpy, rq.requestor, rq.property, incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      p = Pieces{rq.requestor, rq.property, 0, 0, false};
    } else if (rq.target == offered) {
      XChangeProperty(dpy, rq.requestor, rq.property, offered, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else {
      reply.property = None;
    }
    XSendEvent(dpy, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }
}
