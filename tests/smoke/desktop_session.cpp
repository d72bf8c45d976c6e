/*
 * Builds a throwaway X desktop out of child processes and looks at it through Xlib. The
 * constructor starts the X server, the session bus, the window manager and optionally the
 * notification service in that order, publishing each address in the environment before the next
 * process needs it. A step that fails leaves its reason in `error_` and returns early, so callers
 * have to check `ready()` first. Window lookups and captures each open their own short connection
 * to whatever DISPLAY names at that moment, and the destructor puts the old environment back.
 */
#include "smoke/desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "clip/image.h"
#include "support/temp_dir.h"

namespace vorrel::test {

using namespace std::chrono_literals;

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An empty value means the variable was absent, since env_or_empty gives "" for that, so it is
// removed rather than set to nothing.
void restore_env(const char* name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

// Only a line already ended by its newline counts: if "12\n" arrives in two pieces, a lone "1" is
// not taken for the display number. Gives nullopt when the timeout passes first.
std::optional<std::string> first_line(ChildProcess& p, std::chrono::milliseconds timeout) {
  std::optional<std::string> line;
  wait_until(
      [&] {
        const std::string& out = p.poll_output();
        auto nl = out.find('\n');
        if (nl == std::string::npos) return false;
        line = out.substr(0, nl);
        return true;
      },
      timeout);
  return line;
}

// One connection for the length of a scope. `d` is null when the server can't be reached, so each
// user tests it before any Xlib call.
struct Dpy {
  Display* d = XOpenDisplay(nullptr);
  ~Dpy() {
    if (d) XCloseDisplay(d);
  }
};

std::optional<std::string> title_of(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  // The length 256 is counted in 32-bit units, so at most 1024 bytes of title are read.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data && format == 8) {
    out = std::string(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  return out;
}

// Xlib's default handler ends the process on a protocol error. Windows can vanish between being
// listed and being queried, so such errors are dropped and the failed call's return value is used
// instead.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

size_t Screenshot::count_differing(int x0, int y0, int x1, int y1, int threshold) const {
  if (width == 0 || height == 0) return 0;
  auto at = [&](int x, int y) {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return std::max({p[0], p[1], p[2]});
  };
  // The background is the rectangle's own top-left pixel, clamped into the picture. With a
  // background of 30 and the threshold at 60, a pixel of 91 counts and one of 90 does not; x1 and
  // y1 are exclusive.
  int bg = at(std::clamp(x0, 0, width - 1), std::clamp(y0, 0, height - 1));
  size_t n = 0;
  for (int y = std::max(0, y0); y < std::min(height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
      if (std::abs(at(x, y) - bg) > threshold) ++n;
    }
  }
  return n;
}

DesktopSession::DesktopSession(bool notifications) {
  old_display_ = env_or_empty("DISPLAY");
  old_bus_ = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  // -noreset: without it the server resets each time its last client leaves (our own
  // probes below), and a window manager connecting during a reset is dropped.
  xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                  "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                         "", true);
  // With -displayfd 1 the server picks a free display itself and prints its number on standard
  // output, so a line "7" becomes ":7".
  auto num = first_line(*xvfb_, 30s);
  if (!num) {
    error_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + *num;
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  XSetErrorHandler(ignore_errors);

  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, "", true);
  auto address = first_line(*bus_, 30s);
  if (!address) {
    error_ = "dbus-daemon did not start";
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

  wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"});
  // openbox is there once it owns the window manager selection of the screen.
  bool wm_up = wait_until(
      [&] {
        Dpy d;
        if (!d.d) return false;
        return XGetSelectionOwner(d.d, XInternAtom(d.d, "WM_S0", False)) != None;
      },
      60s);
  if (!wm_up) {
    error_ = "openbox did not start";
    return;
  }
  // Owning the selection is not yet managing windows: in its first moments openbox
  // drops map requests (measured: a client mapped then stays unmapped for good). A
  // probe window is mapped, its request repeated now and then, until openbox has
  // framed it.
  {
    Dpy d;
    if (!d.d) {
      error_ = "no connection to Xvfb";
      return;
    }
    const Window root = DefaultRootWindow(d.d);
    const Window probe = XCreateSimpleWindow(d.d, root, 0, 0, 1, 1, 0, 0, 0);
    int polls = 0;
    bool managed = wait_until(
        [&] {
          Window r = None, parent = None, *kids = nullptr;
          unsigned n = 0;
          if (XQueryTree(d.d, probe, &r, &parent, &kids, &n) && kids) XFree(kids);
          // A window manager frames a client by reparenting it, so a parent other than the root
          // shows that the probe is managed.
          if (parent != None && parent != root) return true;
          // Sent on polls 0, 100, 200 and so on; the XSync after it pushes the request out to the
          // server.
          if (polls++ % 100 == 0) XMapWindow(d.d, probe);
          XSync(d.d, False);
          return false;
        },
        60s);
    XDestroyWindow(d.d, probe);
    XSync(d.d, False);
    if (!managed) {
      error_ = "openbox manages no window";
      return;
    }
  }

  if (notifications) {
    notifyd_ = std::make_unique<ChildProcess>(std::vector<std::string>{VORREL_NOTIFY_SERVICE}, "", true);
    auto line = first_line(*notifyd_, 30s);
    if (!line || *line != "ready") {
      error_ = "the notification service did not start";
      return;
    }
  }
  ready_ = true;
}

DesktopSession::~DesktopSession() {
  // The notification service is a client of the bus, so it goes before the bus does.
  notifyd_.reset();
  // Asked to end rather than killed, so the server removes its lock and socket and the
  // window manager leaves no state behind.
  for (auto* p : {&wm_, &bus_, &xvfb_}) {
    // Null for a process that was never started because the constructor returned early.
    if (!*p) continue;
    (*p)->signal(SIGTERM);
    (*p)->wait(10s);
    p->reset();
  }
  restore_env("DISPLAY", old_display_);
  restore_env("DBUS_SESSION_BUS_ADDRESS", old_bus_);
}

// Searches breadth first, down to three levels below the root, because a framed client is not a
// direct child of the root. The first window with exactly this title wins.
std::optional<WindowInfo> DesktopSession::find_window(const std::string& title) {
  Dpy d;
  if (!d.d) return std::nullopt;
  Window root = DefaultRootWindow(d.d);
  std::vector<Window> todo{root};
  for (int depth = 0; depth < 3 && !todo.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : todo) {
      Window r, p, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d.d, parent, &r, &p, &children, &n)) continue;
      for (unsigned i = 0; i < n; ++i) {
        if (title_of(d.d, children[i]) == title) {
          XWindowAttributes a;
          if (!XGetWindowAttributes(d.d, children[i], &a)) continue;
          int x = 0, y = 0;
          Window child;
          // The attributes give a position relative to the parent, which for a framed client is
          // its frame; this turns it into screen coordinates.
          XTranslateCoordinates(d.d, children[i], root, 0, 0, &x, &y, &child);
          // IsViewable also requires every ancestor to be mapped, so a client inside a hidden
          // frame is reported as not mapped.
          WindowInfo info{children[i], a.map_state == IsViewable, x, y, a.width, a.height};
          XFree(children);
          return info;
        }
        next.push_back(children[i]);
      }
      if (children) XFree(children);
    }
    todo = std::move(next);
  }
  return std::nullopt;
}

uint64_t DesktopSession::focus_window() {
  Dpy d;
  if (!d.d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d.d, &w, &revert);
  return w;
}

// Returns an empty Screenshot when there is no connection or the image can't be read, as when the
// rectangle reaches outside the screen.
Screenshot DesktopSession::capture(int x, int y, int width, int height) {
  Screenshot s;
  Dpy d;
  if (!d.d) return s;
  XImage* img = XGetImage(d.d, DefaultRootWindow(d.d), x, y, width, height, AllPlanes, ZPixmap);
  if (!img) return s;
  s.width = width;
  s.height = height;
  s.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      unsigned long px = XGetPixel(img, i, j);
      uint8_t* o = &s.rgb[(static_cast<size_t>(j) * width + i) * 3];
      // The screen is 24 bits deep with red in the high byte: 0xE6A03C gives 230, 160, 60.
      o[0] = (px >> 16) & 0xFF;
      o[1] = (px >> 8) & 0xFF;
      o[2] = px & 0xFF;
    }
  }
  XDestroyImage(img);
  return s;
}

std::vector<std::string> DesktopSession::notifications() {
  std::vector<std::string> out;
  if (!notifyd_) return out;
  std::istringstream in(notifyd_->poll_output());
  std::string line;
  while (std::getline(in, line)) {
    // Other output, such as the "ready" line, is skipped; the 7 characters cut off are "notify "
    // with its space.
    if (line.rfind("notify ", 0) == 0) out.push_back(line.substr(7));
  }
  return out;
}

bool save_png(const Screenshot& shot, const std::filesystem::path& file) {
  RgbaImage img;
  img.width = static_cast<uint32_t>(shot.width);
  img.height = static_cast<uint32_t>(shot.height);
  img.pixels.resize(static_cast<size_t>(shot.width) * shot.height * 4);
  for (size_t i = 0; i < static_cast<size_t>(shot.width) * shot.height; ++i) {
    img.pixels[i * 4] = shot.rgb[i * 3];
    img.pixels[i * 4 + 1] = shot.rgb[i * 3 + 1];
    img.pixels[i * 4 + 2] = shot.rgb[i * 3 + 2];
    // The screenshot has no alpha channel, so each pixel is made opaque.
    img.pixels[i * 4 + 3] = 255;
  }
  auto png = encode_png(img);
  if (!png) return false;
  write_all(file, *png);
  return true;
}

std::unique_ptr<ChildProcess> start_program(const std::string& binary) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{binary}, "", true);
}

}  // namespace vorrel::test
