// The real program on a private desktop (Xvfb, openbox, a D-Bus session), driven as a
// user would while another client keeps the keyboard focus:
//   hotkey   from a Ctrl+Shift+V press (XTest) to the window mapped (MapNotify), to it
//            stated above the others (_NET_WM_STATE), and to its first frame drawn;
//   nav key  from an arrow key while navigation is in force to the next frame that
//            shows the moved selection (XDamage on the window, pixels compared).
// Every end figure is read from the X server on a connection of this program's own.
// The program stamps the hops in between (VORREL_TRACE_FILE, on the same steady
// clock), and the X server's own time of each key event is set against that clock, so
// each figure is split into the X server's and window manager's share and each of the
// program's hops.
//   bench_hotkey_window [RUNS [BINARY [ENTRIES]]]   (default 40 runs of the program built
//   here; ENTRIES, when given, adds that many older texts to the history and lets the
//   settings keep them all)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_bench.h"
#include "history_fixture.h"
#include "platform/support/x11_clients.h"
#include "smoke/desktop_session.h"
#include "support/temp_dir.h"

namespace {

using namespace vorrel;
using namespace vorrel::bench;
using namespace vorrel::test;
using namespace std::chrono_literals;

constexpr auto LONG_WAIT = 60s;

int give_up(const std::string& why) {
  std::fprintf(stderr, "bench_hotkey_window: %s\n", why.c_str());
  return 1;
}

int64_t us_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// One line of the program's trace.
struct Stamp {
  std::string name;
  int64_t us = 0;
  int64_t value = 0;
};

std::vector<Stamp> read_trace(const std::filesystem::path& file) {
  std::vector<Stamp> out;
  std::ifstream in(file);
  Stamp s;
  while (in >> s.name >> s.us >> s.value) out.push_back(s);
  return out;
}

// The first stamp called `name` in [from, to) (microseconds); none when there is none.
const Stamp* first_of(const std::vector<Stamp>& trace, const char* name, int64_t from, int64_t to) {
  for (const Stamp& s : trace) {
    if (s.us >= from && s.us < to && s.name == name) return &s;
  }
  return nullptr;
}
const Stamp* last_of(const std::vector<Stamp>& trace, const char* name, int64_t from, int64_t to) {
  const Stamp* found = nullptr;
  for (const Stamp& s : trace) {
    if (s.us >= from && s.us < to && s.name == name) found = &s;
  }
  return found;
}

// The X server stamps events with its monotonic clock in milliseconds (32 bits): the
// difference to this program's steady clock, read from a property change's time.
struct ServerClock {
  double offset_ms = 0;  // server ms - steady ms
  double spread_ms = 0;  // the round trip the best reading took
  bool ok = false;
  // The steady-clock microseconds of server time `t`, taken near `near_us`.
  int64_t to_us(int64_t t, int64_t near_us) const {
    double near_server = static_cast<double>(near_us) / 1000.0 + offset_ms;
    // Whole milliseconds, cut down: the middle of the millisecond is the best guess.
    double server_ms = static_cast<double>(t) + 0.5;
    double wraps = std::round((near_server - server_ms) / 4294967296.0);
    return static_cast<int64_t>((server_ms + wraps * 4294967296.0 - offset_ms) * 1000.0);
  }
};

ServerClock read_server_clock(Display* dpy) {
  ServerClock best;
  ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, w, PropertyChangeMask);
  Atom a = XInternAtom(dpy, "VORREL_BENCH_CLOCK", False);
  XSync(dpy, False);
  for (int i = 0; i < 20; ++i) {
    auto before = Clock::now();
    unsigned char v = 0;
    XChangeProperty(dpy, w, a, XA_INTEGER, 8, PropModeReplace, &v, 1);
    XEvent ev;
    XWindowEvent(dpy, w, PropertyChangeMask, &ev);
    auto after = Clock::now();
    double spread = ms_since(before, after);
    if (best.ok && spread >= best.spread_ms) continue;
    // The server's time has whole milliseconds, cut down: the true moment is within
    // the millisecond after it.
    double steady_ms = static_cast<double>(us_of(before) + us_of(after)) / 2000.0;
    double t = static_cast<double>(ev.xproperty.time) + 0.5;
    double wraps = std::round((steady_ms - t) / 4294967296.0);
    best = {t + wraps * 4294967296.0 - steady_ms, spread, true};
  }
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
  return best;
}

// A figure per hop, from the stamps of one run; hops without their stamps are left out.
struct Split {
  std::vector<Figures> hops;
  void add(size_t i, const char* name, std::optional<double> ms) {
    if (hops.size() <= i) hops.resize(i + 1);
    if (hops[i].name.empty()) hops[i].name = name;
    if (ms) hops[i].ms.push_back(*ms);
  }
  void print(const char* title) const {
    std::printf("%s\n", title);
    for (const Figures& f : hops) f.print();
  }
};

std::optional<double> between(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a || !b) return std::nullopt;
  return static_cast<double>(*b - *a) / 1000.0;
}

std::optional<int64_t> at(const Stamp* s) { return s ? std::optional<int64_t>(s->us) : std::nullopt; }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const std::string binary = argc > 2 && *argv[2] ? argv[2] : VORREL_BINARY;
  const int64_t entries = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
  DesktopSession desk;
  if (!desk.ready()) return give_up(desk.error());
  TempDataDir data;
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto trace_file = runtime.path() / "trace.txt";
  setenv("VORREL_TRACE_FILE", trace_file.c_str(), 1);

  // More entries than arrow presses, so every press moves the selection.
  {
    std::vector<std::string> texts;
    for (int i = 0; i < runs + 10; ++i) texts.push_back("条目 " + std::to_string(i) + " entry text");
    auto keep_all = [&](Config& c) {
      if (entries > 0) c.max_items = static_cast<uint64_t>(entries) + texts.size();
    };
    if (auto e = prepare_data_dir(data.path(), texts, keep_all); !e.empty()) return give_up(e);
  }
  if (entries > 0) {
    auto db = open_db(data.path() / "history.db");
    if (!db) return give_up("history.db: " + db.error().full_text());
    fill_history(*db, entries);
    std::printf("history of %lld more entries\n", static_cast<long long>(entries));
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
  const ServerClock server = read_server_clock(obs.dpy());
  obs.settle();

  // The first change the program makes to its window (moved to the cursor, hints set
  // again) tells its own share of the time from the window manager's.
  Figures to_touch{"hotkey -> program's first request", 0}, to_map{"hotkey -> window mapped", 30},
      to_above{"hotkey -> mapped and above", 0}, to_frame{"hotkey -> first frame drawn", 0},
      nav{"nav key -> next frame drawn", 20}, nav_first{"nav key -> first damage after it", 0};
  int focus_taken = 0, unchanged_frames = 0, leaked_keys = 0;

  struct HotkeyRun {
    int64_t t0, end, mapped, frame;
  };
  struct NavRun {
    int64_t t0, end, drawn;
  };
  std::vector<HotkeyRun> hotkey_runs;
  std::vector<NavRun> nav_runs;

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
    hotkey_runs.push_back({us_of(t0), us_of(Clock::now()), us_of(*mapped), us_of(*frame)});
    if (obs.focus() != other.window()) ++focus_taken;
  }

  // Navigation is in force (the hotkey showed the window over the other client): an
  // arrow down per run, each waited for until its frame shows the selection moved.
  obs.settle();
  std::vector<uint8_t> shown = obs.pixels();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    obs.key("Down", true);
    std::optional<Clock::time_point> drawn, first;
    const auto deadline = Clock::now() + 10s;
    while (!drawn) {
      auto at = obs.wait(Observer::Kind::Damage, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::max(deadline - Clock::now(), Clock::duration::zero())));
      if (!at) {
        std::string why = "no frame after an arrow key (run " + std::to_string(i) + "); the program's hops:";
        for (const Stamp& s : read_trace(trace_file)) {
          if (s.us >= us_of(t0) - 200000)
            why += "\n  " + s.name + " +" + std::to_string(static_cast<double>(s.us - us_of(t0)) / 1000.0) + " ms " +
                   std::to_string(s.value);
        }
        why += "\nthe other client got:";
        for (const std::string& l : other.lines()) {
          if (l.rfind("release Down", 0) != 0) why += "\n  " + l;
        }
        why += "\nfocus " + std::to_string(obs.focus()) + ", the other client " + std::to_string(other.window());
        {
          // AlreadyGrabbed (1): another client holds the keyboard; GrabFrozen (4): a
          // grab froze it and nobody thawed it.
          int g =
              XGrabKeyboard(obs.dpy(), DefaultRootWindow(obs.dpy()), False, GrabModeAsync, GrabModeAsync, CurrentTime);
          XUngrabKeyboard(obs.dpy(), CurrentTime);
          XSync(obs.dpy(), False);
          why += "\nkeyboard grab by the bench: " + std::to_string(g);
        }
        why += "\ndebug.log:\n" + read_all(log);
        return give_up(why);
      }
      if (!first) first = at;
      std::vector<uint8_t> now = obs.pixels();
      if (now != shown) {
        drawn = at;
        shown = std::move(now);
      } else {
        ++unchanged_frames;
      }
    }
    obs.key_sync("Down", false);
    nav.ms.push_back(ms_since(t0, *drawn));
    nav_first.ms.push_back(ms_since(t0, *first));
    obs.settle(150ms);
    nav_runs.push_back({us_of(t0), us_of(Clock::now()), us_of(*drawn)});
    shown = obs.pixels();
  }
  for (const std::string& l : other.lines()) {
    if (l.rfind("press Down", 0) == 0) ++leaked_keys;
  }
  if (obs.focus() != other.window()) ++focus_taken;
  program->stop();

  // The hops of each run, each from the stamp before it.
  const std::vector<Stamp> trace = read_trace(trace_file);
  auto server_us = [&](const Stamp* s, int64_t near) -> std::optional<int64_t> {
    if (!s || !server.ok) return std::nullopt;
    return server.to_us(s->value, near);
  };
  Split hk, nv;
  int hotkey_frame_before_map = 0, nav_without_wake = 0;
  for (const HotkeyRun& r : hotkey_runs) {
    const Stamp* recv = first_of(trace, "hotkey_recv", r.t0, r.end);
    const Stamp* begin = recv ? first_of(trace, "show_begin", recv->us, r.end) : nullptr;
    const Stamp* sent = begin ? first_of(trace, "map_sent", begin->us, r.end) : nullptr;
    const Stamp* put_early = sent ? first_of(trace, "ui_presented", sent->us, r.mapped) : nullptr;
    const Stamp* put = last_of(trace, "ui_presented", r.mapped, r.frame + 1);
    if (put_early) ++hotkey_frame_before_map;
    std::optional<int64_t> srv = server_us(recv, r.t0);
    hk.add(0, "key sent -> X server's event time", between(r.t0, srv));
    hk.add(1, "X server -> hotkey loop has it", between(srv, at(recv)));
    hk.add(2, "hotkey loop -> show begins", between(at(recv), at(begin)));
    hk.add(3, "show begins -> map request done", between(at(begin), at(sent)));
    hk.add(4, "map request -> MapNotify (X + WM)", between(at(sent), r.mapped));
    hk.add(5, "MapNotify -> frame put", between(r.mapped, at(put)));
    hk.add(6, "frame put -> damage seen", between(at(put), r.frame));
  }
  for (const NavRun& r : nav_runs) {
    const Stamp* recv = first_of(trace, "nav_recv", r.t0, r.end);
    const Stamp* queued = recv ? first_of(trace, "nav_queued", recv->us, r.end) : nullptr;
    const Stamp* taken = queued ? first_of(trace, "nav_taken", queued->us, r.end) : nullptr;
    const Stamp* wake = taken ? last_of(trace, "ui_wake", queued->us, taken->us) : nullptr;
    const Stamp* update = taken ? first_of(trace, "ui_update", taken->us, r.end) : nullptr;
    const Stamp* drawn = update ? first_of(trace, "ui_drawn", update->us, r.end) : nullptr;
    const Stamp* put = drawn ? first_of(trace, "ui_presented", drawn->us, r.end) : nullptr;
    if (taken && !wake) ++nav_without_wake;
    std::optional<int64_t> srv = server_us(recv, r.t0);
    nv.add(0, "key sent -> X server's event time", between(r.t0, srv));
    nv.add(1, "X server -> hook has it", between(srv, at(recv)));
    nv.add(2, "hook -> key queued, wake posted", between(at(recv), at(queued)));
    nv.add(3, "  of it, wake -> UI thread awake", between(at(queued), at(wake)));
    nv.add(4, "key queued -> frame takes it", between(at(queued), at(taken)));
    nv.add(5, "frame takes it -> frame built", between(at(taken), at(update)));
    nv.add(6, "frame built -> drawn in software", between(at(update), at(drawn)));
    nv.add(7, "drawn -> put on the window", between(at(drawn), at(put)));
    nv.add(8, "put -> damage seen (X server)", between(at(put), r.drawn));
  }

  std::printf("bench_hotkey_window: %d runs, the real program under Xvfb with openbox\n", runs);
  for (const Figures* f : {&to_touch, &to_map, &to_above, &to_frame, &nav_first, &nav}) f->print();
  if (server.ok) {
    std::printf("X server clock: steady + %.2f ms (read within %.2f ms)\n", server.offset_ms, server.spread_ms);
  }
  hk.print("hotkey split (each hop from the one before; X server times are whole ms):");
  std::printf("frames swapped before the window manager's map: %d of %zu runs\n", hotkey_frame_before_map,
              hotkey_runs.size());
  nv.print("nav key split (each hop from the one before; the UI thread's wake is part of 'frame takes it'):");
  std::printf("keys taken by a frame already under way (no wake between): %d\n", nav_without_wake);
  // The slowest run of each, hop by hop, for a look at what held it up.
  auto slowest = [&](const char* what, int64_t t0, int64_t end) {
    std::printf("slowest %s, the program's stamps from the key on:", what);
    for (const Stamp& s : trace) {
      if (s.us >= t0 && s.us < end) std::printf(" %s@%.2f", s.name.c_str(), static_cast<double>(s.us - t0) / 1000.0);
    }
    std::printf("\n");
  };
  if (!hotkey_runs.empty()) {
    auto r = *std::max_element(hotkey_runs.begin(), hotkey_runs.end(), [](const HotkeyRun& a, const HotkeyRun& b) {
      return a.mapped - a.t0 < b.mapped - b.t0;
    });
    slowest("map", r.t0, r.end);
    std::printf("  (mapped at %.2f, first frame seen at %.2f)\n", static_cast<double>(r.mapped - r.t0) / 1000.0,
                static_cast<double>(r.frame - r.t0) / 1000.0);
  }
  if (!nav_runs.empty()) {
    auto r = *std::max_element(nav_runs.begin(), nav_runs.end(),
                               [](const NavRun& a, const NavRun& b) { return a.drawn - a.t0 < b.drawn - b.t0; });
    slowest("nav key", r.t0 - 20000, r.end);
    std::printf("  (drawn at %.2f)\n", static_cast<double>(r.drawn - r.t0) / 1000.0);
  }
  std::printf(
      "focus taken from the other client: %d times; arrow keys that reached it: %d; frames "
      "without the moved selection: %d\n",
      focus_taken, leaked_keys, unchanged_frames);
  return (focus_taken || leaked_keys) ? 1 : 0;
}
