#pragma once
// Helpers of the benchmarks that start the real program on a private desktop: figures
// with median and p95, a data folder to start it in, and the bench's own view of the
// X server (a window's map state, property changes and damage, each event stamped as
// it is read).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "smoke/settings_file.h"
#include "support/temp_dir.h"

// After our own headers: Xlib's macros (None, Bool, Status…) would clash with their names.
#include <poll.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

namespace vorrel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

struct Figures {
  std::string name;
  double target_ms = 0;  // 0: no target
  std::vector<double> ms;
  void print() const {
    if (ms.empty()) {
      std::printf("%-34s no runs\n", name.c_str());
      return;
    }
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
    };
    std::printf("%-34s runs %3zu  median %7.2f ms  p95 %7.2f ms  min %7.2f  max %7.2f", name.c_str(), v.size(), at(0.5),
                at(0.95), v.front(), v.back());
    if (target_ms > 0) std::printf("  target %.0f ms: %s", target_ms, at(0.95) <= target_ms ? "met" : "MISSED");
    std::printf("\n");
  }
};

// Writes config.json (as the smoke tests do) and a history.db holding `texts`, oldest
// first. An error text, empty when all went well.
template <class Edit>
std::string prepare_data_dir(const std::filesystem::path& dir, const std::vector<std::string>& texts, Edit edit) {
  std::string settings = test::settings_json(edit);
  if (settings.empty()) return "config.json could not be written";
  std::filesystem::create_directories(dir);
  test::write_all(dir / "config.json", settings);
  auto db = open_db(dir / "history.db");
  if (!db) return "history.db: " + db.error().full_text();
  for (size_t i = 0; i < texts.size(); ++i) {
    ClipItem it;
    it.kind = ItemKind::Text;
    it.content = texts[i];
    it.hash = std::to_string(i);
    if (auto r = db->insert_item(it); !r) return r.error().full_text();
  }
  return {};
}

// Waits until `dpy` has an event queued; false when `deadline` passed first.
inline bool wait_for_event(Display* dpy, Clock::time_point deadline) {
  while (XPending(dpy) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
  }
  return true;
}

inline bool log_has(const std::filesystem::path& log, const std::string& line) {
  return test::read_all(log).find(line) != std::string::npos;
}

// The bench's own connection, watching one window.
class Observer {
 public:
  explicit Observer(uint64_t window) : win_(window) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    int error_base = 0;
    if (!XDamageQueryExtension(dpy_, &damage_event_, &error_base)) return;
    XSelectInput(dpy_, win_, StructureNotifyMask | PropertyChangeMask);
    damage_ = XDamageCreate(dpy_, win_, XDamageReportRawRectangles);
    net_wm_state_ = XInternAtom(dpy_, "_NET_WM_STATE", False);
    above_ = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
    XSync(dpy_, False);
    ok_ = true;
  }
  ~Observer() {
    if (damage_) XDamageDestroy(dpy_, damage_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  bool ok() const { return ok_; }
  Display* dpy() const { return dpy_; }

  enum class Kind { Map, Unmap, State, Damage, Other };
  struct Event {
    Kind kind;
    Clock::time_point at;
  };

  // The next event, waiting until `deadline`; none when it passed.
  std::optional<Event> next(Clock::time_point deadline) {
    if (!wait_for_event(dpy_, deadline)) return std::nullopt;
    XEvent ev;
    XNextEvent(dpy_, &ev);
    const auto at = Clock::now();
    if (ev.type == MapNotify && ev.xmap.window == win_) return Event{Kind::Map, at};
    if (ev.type == UnmapNotify && ev.xunmap.window == win_) return Event{Kind::Unmap, at};
    if (ev.type == PropertyNotify && ev.xproperty.atom == net_wm_state_) return Event{Kind::State, at};
    if (ev.type == damage_event_ + XDamageNotify) return Event{Kind::Damage, at};
    return Event{Kind::Other, at};
  }
  // Waits for an event of `kind`; its time, none on time-out.
  std::optional<Clock::time_point> wait(Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (auto e = next(deadline)) {
      if (e->kind == kind) return e->at;
    }
    return std::nullopt;
  }
  // Reads events until none came for `quiet`.
  void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(250)) {
    while (next(Clock::now() + quiet)) {
    }
  }
  bool above() {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy_, win_, net_wm_state_, 0, 32, False, XA_ATOM, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 32) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      found = std::find(atoms, atoms + n, above_) != atoms + n;
    }
    if (data) XFree(data);
    return found;
  }
  bool mapped() {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, win_, &a) && a.map_state == IsViewable;
  }
  // The window's pixels now.
  std::vector<uint8_t> pixels() {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, win_, &a)) return {};
    XImage* img = XGetImage(dpy_, win_, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return {};
    std::vector<uint8_t> out(img->data, img->data + static_cast<size_t>(img->bytes_per_line) * img->height);
    XDestroyImage(img);
    return out;
  }
  uint64_t focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &w, &revert);
    return w;
  }
  void key(const char* name, bool press) {
    KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(name));
    XTestFakeKeyEvent(dpy_, code, press ? True : False, CurrentTime);
    XFlush(dpy_);
  }
  // Presses and waits until the server has taken it.
  void key_sync(const char* name, bool press) {
    key(name, press);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  uint64_t win_;
  Damage damage_ = 0;
  int damage_event_ = 0;
  Atom net_wm_state_ = 0, above_ = 0;
  bool ok_ = false;
};

}  // namespace vorrel::bench
