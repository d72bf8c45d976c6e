// Key latency on an X server: from a key press injected through XTest (as another
// program or the keyboard would send it) until the program acts on it. A hotkey:
// until the registrar's loop reports the press. A navigation key while navigation is
// in force: until the hook has queued it and asked the window for its next frame.
// Needs a display; skips without one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/threads/kb_nav.h"
#include "platform/support/x11_probe.h"
#include "platform/x11/hotkeys_x11.h"
#include "platform/x11/keyhook_x11.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorrel::test::xtest_key;

// Counts events and lets the benchmark wait for the next one.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  void fire() {
    {
      std::lock_guard lk(mu);
      ++count;
    }
    cv.notify_all();
  }
  bool wait_past(uint64_t seen) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return count > seen; });
  }
  uint64_t now() {
    std::lock_guard lk(mu);
    return count;
  }
};

struct SignalGui : vorrel::GuiContext {
  Signal sig;
  void request_repaint() override { sig.fire(); }
};

void BM_HotkeyPressToEvent(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display");
    return;
  }
  auto hk = vorrel::platform::x11::make_x11_hotkeys();
  if (!hk || !(*hk)->register_hotkey(1, vorrel::platform::MOD_CTRL | vorrel::platform::MOD_SHIFT, 'V')) {
    state.SkipWithError("cannot register Ctrl+Shift+V");
    return;
  }
  Signal pressed;
  std::thread loop([&] {
    (void)(*hk)->run_event_loop([&](vorrel::platform::HotkeyEvent e) {
      if (e.pressed) pressed.fire();
    });
  });
  xtest_key("Control_L", true);
  xtest_key("Shift_L", true);
  for (auto _ : state) {
    uint64_t seen = pressed.now();
    auto t0 = Clock::now();
    xtest_key("v", true);
    if (!pressed.wait_past(seen)) {
      state.SkipWithError("no hotkey event");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    xtest_key("v", false);
  }
  xtest_key("Shift_L", false);
  xtest_key("Control_L", false);
  (*hk)->stop();
  loop.join();
}
BENCHMARK(BM_HotkeyPressToEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_NavKeyToRepaintRequest(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display");
    return;
  }
  vorrel::test::TempDataDir data;
  auto db = vorrel::open_db(data.path() / "history.db");
  if (!db) {
    state.SkipWithError("no store");
    return;
  }
  vorrel::SharedState shared(vorrel::Config{}, std::move(*db));
  shared.visible = true;
  shared.nav_active = true;
  shared.nav_target_window = 1;
  SignalGui gui;
  vorrel::KbNavDesktop desktop{[] { return uint64_t{1}; }, [] { return uint64_t{2}; },
                               [] { return std::optional<vorrel::platform::Rect>(); }};
  vorrel::platform::x11::X11KeyHook hook;
  std::thread t([&] { vorrel::kb_nav_hook_thread(hook, shared, gui, desktop); });
  while (!hook.grabbing()) std::this_thread::sleep_for(1ms);
  for (auto _ : state) {
    uint64_t seen = gui.sig.now();
    auto t0 = Clock::now();
    xtest_key("Down", true);
    if (!gui.sig.wait_past(seen)) {
      state.SkipWithError("no repaint request");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    xtest_key("Down", false);
  }
  hook.stop();
  t.join();
}
BENCHMARK(BM_NavKeyToRepaintRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
