#include "platform/support/x11_probe.h"

#include <X11/Xlib.h>

#include <mutex>

namespace vorrel::test {

namespace {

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

}  // namespace vorrel::test
