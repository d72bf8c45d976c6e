// The real program on a private desktop (Xvfb, openbox, a D-Bus session), driven as a
// user would while another client keeps the keyboard focus:
//   hotkey   from a Ctrl+Shift+V press (XTest) to the window mapped (MapNotify), to it
//            stated above the others (_NET_WM_STATE), and to its first frame drawn;
//   nav key  from an arrow key while navigation is in force to the next frame that
//            shows the moved selection (XDamage on the window, pixels compared).
// Every figure is read from the X server on a connection of this program's own.
//   bench_hotkey_window [RUNS [BINARY]]     (default 40 runs of the program built here)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "platform/fake/secret_fake.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "support/temp_dir.h"

// After our own headers: Xlib's macros (None, Bool, Status…) would clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

namespace {

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto LONG_WAIT = 60s;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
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
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    std::printf("%-34s runs %3zu  median %7.2f ms  p95 %7.2f ms  min %7.2f  max %7.2f", name.c_str(), v.size(), at(0.5),
                at(0.95), v.front(), v.back());
    if (target_ms > 0) std::printf("  target %.0f ms: %s", target_ms, at(0.95) <= target_ms ? "met" : "MISSED");
    std::printf("\n");
  }
};

// The bench's own view of the server: the program's window, its map state, property
// changes and damage, each event stamped as it is read.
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
  bool ok() const { return ok_; }
  Display* dpy() const { return dpy_; }

  enum class Kind { Map, Unmap, State, Damage, Other };
  struct Event {
    Kind kind;
    Clock::time_point at;
  };

  // The next event, waiting until `deadline`; none when it passed.
  std::optional<Event> next(Clock::time_point deadline) {
    while (XPending(dpy_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
    }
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
  std::optional<Clock::time_point> wait(Kind kind, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (auto e = next(deadline)) {
      if (e->kind == kind) return e->at;
    }
    return std::nullopt;
  }
  // Reads events until none came for `quiet`.
  void settle(std::chrono::milliseconds quiet = 250ms) {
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

bool log_has(const std::filesystem::path& log, const std::string& line) {
  return read_all(log).find(line) != std::string::npos;
}

int give_up(const std::string& why) {
  std::fprintf(stderr, "bench_hotkey_window: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const std::string binary = argc > 2 ? argv[2] : VORREL_BINARY;
  DesktopSession desk;
  if (!desk.ready()) return give_up(desk.error());
  TempDataDir data;
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

  // More entries than arrow presses, so every press moves the selection.
  Config config = default_config();
  config.autostart = false;
  config.web_install = false;
  {
    platform::fake::FakeSecret secret;
    auto text = serialize_config(config, secret);
    if (!text) return give_up("config: " + text.error().full_text());
    std::filesystem::create_directories(data.path());
    write_all(data.path() / "config.json", *text);
    auto db = open_db(data.path() / "history.db");
    if (!db) return give_up("history.db: " + db.error().full_text());
    for (int i = 0; i < runs + 10; ++i) {
      ClipItem it;
      it.kind = ItemKind::Text;
      it.content = "条目 " + std::to_string(i) + " entry text";
      it.hash = std::to_string(i);
      if (auto r = db->insert_item(it); !r) return give_up(r.error().full_text());
    }
  }

  // The application the user types in.
  KeyRecorder other;
  if (!other.ready()) return give_up("the key recorder did not start");

  auto program = start_program(binary);
  const auto log = data.path() / "debug.log";
  std::optional<WindowInfo> win;
  bool up = wait_until(
      [&] {
        win = desk.find_window("Vorrel");
        return win && win->mapped && log_has(log, "hotkey registered: Ctrl+Shift+V") &&
               log_has(log, "kb_nav hook installed");
      },
      LONG_WAIT);
  if (!up) return give_up("the program did not start:\n" + read_all(log));

  Observer obs(win->id);
  if (!obs.ok()) return give_up("no X connection or no DAMAGE extension");
  if (obs.focus() != other.window()) return give_up("the other client lost the focus at start");
  obs.settle();

  // The first change the program makes to its window (moved to the cursor, hints set
  // again) tells its own share of the time from the window manager's.
  Figures to_touch{"hotkey -> program's first request", 0}, to_map{"hotkey -> window mapped", 30},
      to_above{"hotkey -> mapped and above", 0}, to_frame{"hotkey -> first frame drawn", 0},
      nav{"nav key -> next frame drawn", 20}, nav_first{"nav key -> first damage after it", 0};
  int focus_taken = 0, unchanged_frames = 0, leaked_keys = 0;

  auto hotkey = [&](bool hold_v) {
    obs.key_sync("Control_L", true);
    obs.key_sync("Shift_L", true);
    auto t0 = Clock::now();
    obs.key("v", true);
    if (!hold_v) obs.key("v", false);
    return t0;
  };
  auto release_hotkey = [&] {
    obs.key_sync("v", false);
    obs.key_sync("Shift_L", false);
    obs.key_sync("Control_L", false);
  };

  for (int i = 0; i < runs; ++i) {
    // Hidden first (the hotkey toggles), and the frames after the hide drawn.
    if (obs.mapped()) {
      hotkey(true);
      if (!obs.wait(Observer::Kind::Unmap)) return give_up("the hotkey did not hide the window");
      release_hotkey();
    }
    obs.settle();
    const auto t0 = hotkey(true);
    std::optional<Clock::time_point> touched, mapped, above, frame;
    const auto deadline = Clock::now() + 10s;
    while (!(mapped && above && frame)) {
      auto e = obs.next(deadline);
      if (!e) return give_up("no map, state and frame after the hotkey (run " + std::to_string(i) + ")");
      if (!touched && e->kind != Observer::Kind::Damage) touched = e->at;
      if (e->kind == Observer::Kind::Map) mapped = e->at;
      if (mapped && !frame && e->kind == Observer::Kind::Damage) frame = e->at;
      if (mapped && !above && (e->kind == Observer::Kind::Map || e->kind == Observer::Kind::State) && obs.above())
        above = e->at;
    }
    release_hotkey();
    to_touch.ms.push_back(ms_since(t0, *touched));
    to_map.ms.push_back(ms_since(t0, *mapped));
    to_above.ms.push_back(ms_since(t0, *above));
    to_frame.ms.push_back(ms_since(t0, *frame));
    if (obs.focus() != other.window()) ++focus_taken;
  }

  // Navigation is in force (the hotkey showed the window over the other client): an
  // arrow down per run, each waited for until its frame shows the selection moved.
  obs.settle();
  std::vector<uint8_t> shown = obs.pixels();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (std::getenv("BENCH_VERBOSE"))
      std::printf("run %d: key at %.3f\n", i, std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count());
    obs.key("Down", true);
    std::optional<Clock::time_point> drawn, first;
    const auto deadline = Clock::now() + 10s;
    while (!drawn) {
      auto at = obs.wait(Observer::Kind::Damage, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::max(deadline - Clock::now(), Clock::duration::zero())));
      if (!at) return give_up("no frame after an arrow key (run " + std::to_string(i) + ")");
      if (!first) first = at;
      std::vector<uint8_t> now = obs.pixels();
      if (now != shown) {
        if (std::getenv("BENCH_VERBOSE")) std::printf("run %d: changed frame at %.2f ms\n", i, ms_since(t0, *at));
        drawn = at;
        shown = std::move(now);
      } else {
        ++unchanged_frames;
        if (std::getenv("BENCH_VERBOSE")) std::printf("run %d: unchanged frame at %.2f ms\n", i, ms_since(t0, *at));
      }
    }
    obs.key_sync("Down", false);
    nav.ms.push_back(ms_since(t0, *drawn));
    nav_first.ms.push_back(ms_since(t0, *first));
    obs.settle(150ms);
    shown = obs.pixels();
  }
  for (const std::string& l : other.lines()) {
    if (l.rfind("press Down", 0) == 0) ++leaked_keys;
  }
  if (obs.focus() != other.window()) ++focus_taken;

  std::printf("bench_hotkey_window: %d runs, the real program under Xvfb with openbox\n", runs);
  for (const Figures* f : {&to_touch, &to_map, &to_above, &to_frame, &nav_first, &nav}) f->print();
  std::printf(
      "focus taken from the other client: %d times; arrow keys that reached it: %d; frames "
      "without the moved selection: %d\n",
      focus_taken, leaked_keys, unchanged_frames);
  program->stop();
  return (focus_taken || leaked_keys) ? 1 : 0;
}
