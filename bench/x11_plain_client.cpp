/*
 * Times a clipboard read over its own X connection, with a window that is never mapped. Each read
 * has the selection owner convert into one property of that window, waits for the answer and takes
 * the property whole. If the answer is of type INCR, the data follows in pieces, and deleting one
 * asks the owner for the next. Without a display, reads give none.
 */
#include "x11_plain_client.h"

#include <poll.h>
#include <X11/Xlib.h>

#include <chrono>

namespace vorrel::bench {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
}  // namespace

struct PlainClient::State {
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = None, incr = None, prop = None, targets = None;

  // The property's whole value in one request, deleted with it.
  bool take(size_t& got, Atom& type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 4-byte units, so this asks for just under 2 GiB; the server deletes the
    // property only when no bytes remain after the part returned.
    if (XGetWindowProperty(dpy, win, prop, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
      return false;
    // Adds to `got`, so callers reset it between values. Xlib stores format 32 items as longs, yet
    // each counts as 4 bytes: 3 atoms add 12.
    got += count * static_cast<size_t>(format == 32 ? 4 : format / 8);
    if (data) XFree(data);
    return true;
  }

  // Events that `pred` refuses are dropped. The 10 s limit applies to each call, not to a whole
  // transfer.
  template <class Pred>
  bool next_event(XEvent& ev, Pred pred) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      // XPending also flushes the output buffer, so a conversion request is sent before poll
      // sleeps.
      while (XPending(dpy) > 0) {
        XNextEvent(dpy, &ev);
        if (pred(ev)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }
};

PlainClient::PlainClient() : s_(std::make_unique<State>()) {
  s_->dpy = XOpenDisplay(nullptr);
  if (!s_->dpy) return;
  Display* dpy = s_->dpy;
  s_->win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, s_->win, PropertyChangeMask);
  s_->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  s_->incr = XInternAtom(dpy, "INCR", False);
  s_->targets = XInternAtom(dpy, "TARGETS", False);
  s_->prop = XInternAtom(dpy, "BENCH_PLAIN", False);
  XSync(dpy, False);
}

PlainClient::~PlainClient() {
  if (s_->dpy) XCloseDisplay(s_->dpy);
}

std::optional<double> PlainClient::read(const char* target, size_t expected, PlainReading how) {
  State& s = *s_;
  if (!s.dpy) return std::nullopt;
  Atom type = XInternAtom(s.dpy, target, False);
  XEvent ev;
  auto answered = [&](Atom asked) {
    XConvertSelection(s.dpy, s.clipboard, asked, s.prop, s.win, CurrentTime);
    return s.next_event(ev, [](const XEvent& e) { return e.type == SelectionNotify; }) &&
           ev.xselection.property != None;
  };
  size_t got = 0;
  Atom actual = None;
  const auto start = Clock::now();
  if (how.ask_targets) {
    if (!answered(s.targets) || !s.take(got, actual)) return std::nullopt;
    got = 0;
  }
  if (!answered(type)) return std::nullopt;
  if (!s.take(got, actual)) return std::nullopt;
  if (actual == s.incr) {
    // The INCR property's own value is not clipboard data.
    got = 0;
    for (;;) {
      // The event for the INCR property itself came before SelectionNotify and was dropped there,
      // so this one announces a piece.
      if (!s.next_event(ev, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == s.prop && e.xproperty.state == PropertyNewValue;
          }))
        return std::nullopt;
      size_t before = got;
      if (!s.take(got, actual)) return std::nullopt;
      // An empty piece marks the end of the transfer.
      if (got == before) break;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (got != expected) return std::nullopt;
  return ms;
}

}  // namespace vorrel::bench
