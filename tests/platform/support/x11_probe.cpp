/*
 * Looks at the clipboard and sends key events over one X connection, opened on first use and
 * shared by the functions here. Those that talk to the server hold one mutex for their whole
 * exchange, so requests and events of different threads do not mix. Without a display they report
 * nothing found or do nothing.
 */
#include "platform/support/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace vorrel::test {

namespace {

// Call with probe_mu held. The connection is tried once: a failed open leaves null for the rest of
// the process, and a good one stays open until exit.
Display* probe_display() {
  static std::once_flag once;
  static Display* dpy = nullptr;
  std::call_once(once, [] { dpy = XOpenDisplay(nullptr); });
  return dpy;
}

std::mutex probe_mu;

}  // namespace

uint64_t clipboard_owner() {
  std::lock_guard lock(probe_mu);
  Display* dpy = probe_display();
  if (!dpy) return 0;
  return XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False));
}

std::optional<std::vector<std::optional<std::string>>> clipboard_multiple(const std::vector<std::string>& targets) {
  std::lock_guard lock(probe_mu);
  Display* dpy = probe_display();
  if (!dpy) return std::nullopt;
  // Never mapped; it serves as the requestor whose properties carry the request and the answers.
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  Atom request = XInternAtom(dpy, "VORREL_PROBE_MULTIPLE", False);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits. Two targets make
  // four entries: target 0, property 0, target 1, property 1.
  std::vector<long> pairs;
  for (size_t i = 0; i < targets.size(); ++i) {
    pairs.push_back(static_cast<long>(XInternAtom(dpy, targets[i].c_str(), False)));
    pairs.push_back(static_cast<long>(XInternAtom(dpy, ("VORREL_PROBE_" + std::to_string(i)).c_str(), False)));
  }
  XChangeProperty(dpy, win, request, XInternAtom(dpy, "ATOM_PAIR", False), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", False), XInternAtom(dpy, "MULTIPLE", False), request, win,
                    CurrentTime);
  XFlush(dpy);
  XEvent ev;
  bool answered = false;
  // Polls without blocking, so an owner that never answers costs about two seconds (2000 sleeps of
  // 1 ms) instead of a hang.
  for (int waited = 0; waited < 2000 && !answered; ++waited) {
    answered = XCheckTypedWindowEvent(dpy, win, SelectionNotify, &ev);
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto read = [&](Atom prop) -> std::optional<std::string> {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, prop, 0, 1 << 24, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
            Success ||
        type == None) {
      return std::nullopt;
    }
    // Format 32 items come back as longs too: three atoms are 24 bytes where long has 8, not 12.
    size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    std::string bytes(reinterpret_cast<const char*>(data), count * unit);
    XFree(data);
    return bytes;
  };
  std::optional<std::vector<std::optional<std::string>>> result;
  // A refused request is answered with property None, which leaves the result empty.
  if (answered && ev.xselection.property == request) {
    auto answer = read(request);
    if (answer && answer->size() == pairs.size() * sizeof(long)) {
      result.emplace();
      const long* got = reinterpret_cast<const long*>(answer->data());
      for (size_t i = 0; i < targets.size(); ++i) {
        // The owner marks a target it could not convert by setting the property of its pair to
        // None; for i = 1 that is got[3].
        Atom prop = static_cast<Atom>(got[2 * i + 1]);
        result->push_back(prop == None ? std::nullopt : read(prop));
      }
    }
  }
  XDestroyWindow(dpy, win);
  XFlush(dpy);
  return result;
}

unsigned long keysym_of(const std::string& name) { return XStringToKeysym(name.c_str()); }

unsigned keycode_of(const std::string& name) {
  std::lock_guard lock(probe_mu);
  Display* dpy = probe_display();
  KeySym sym = XStringToKeysym(name.c_str());
  return dpy && sym != NoSymbol ? XKeysymToKeycode(dpy, sym) : 0;
}

void xtest_key(const std::string& name, bool press) {
  std::lock_guard lock(probe_mu);
  Display* dpy = probe_display();
  KeySym sym = XStringToKeysym(name.c_str());
  KeyCode code = dpy && sym != NoSymbol ? XKeysymToKeycode(dpy, sym) : 0;
  // An unknown name, a keysym on no key or a missing display sends nothing, and the caller is not
  // told.
  if (code == 0) return;
  XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime);
  XSync(dpy, False);
}

}  // namespace vorrel::test
