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

#include "desktop_bench.h"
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
  {
    std::vector<std::string> texts;
    for (int i = 0; i < runs + 10; ++i) texts.push_back("条目 " + std::to_string(i) + " entry text");
    if (auto e = prepare_data_dir(data.path(), texts, [](Config&) {}); !e.empty()) return give_up(e);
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
