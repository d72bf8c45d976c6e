#pragma once
// Global hotkeys, and the keyboard-navigation hook: while the program says so, a few
// keys are taken from whatever application is in front, each press decided on as it
// comes (swallowed, or passed on as if nothing had looked at it).
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "platform/input.h"

namespace vorrel::platform {

enum HotkeyModifiers : uint32_t { MOD_CTRL = 1, MOD_SHIFT = 2, MOD_ALT = 4, MOD_SUPER = 8 };

struct HotkeyEvent {
  uint32_t id = 0;
  bool pressed = true;  // false: released
};

struct Hotkeys {
  virtual ~Hotkeys() = default;
  // `key` is an uppercase ASCII letter or digit. Fails when another client holds the
  // combination; the others are unaffected.
  virtual Result<void> register_hotkey(uint32_t id, uint32_t modifiers, char key) = 0;
  // Gives the combination registered under `id` back to other clients; a press held
  // then still brings its release. Unknown ids are ignored. Any thread.
  virtual void unregister_hotkey(uint32_t id) = 0;
  // Runs on the calling thread until stop(), calling `on_event` for each event. Keys
  // typed after a press reach other windows only once `on_event` returned for it.
  virtual Result<void> run_event_loop(const std::function<void(HotkeyEvent)>& on_event) = 0;
  // Ends every running and later run_event_loop; any thread.
  virtual void stop() = 0;
};

// Keys the navigation hook takes, besides the ASCII digits '1' to '9'.
enum NavKeyCode : uint32_t { KEY_UP = 0x10000, KEY_DOWN, KEY_RIGHT, KEY_LEFT, KEY_ENTER, KEY_ESCAPE };

// A key the hook grabs: the key under any of the modifiers, or only with Ctrl held.
struct GrabKey {
  uint32_t key = 0;
  bool needs_ctrl = false;
};

// A grabbed key-down.
struct GrabbedPress {
  uint32_t key = 0;
  bool ctrl = false;  // Control was held
  // One of the program's own synthetic key events, recognised one by one as each comes
  // back from the synthetic-input device (never by timing).
  bool own = false;
};

enum class KeyDecision { Swallow, Pass };

// The hook's callbacks, all called on the thread that runs it.
struct KeyHookHandlers {
  // Whether the grabs should be in place now; asked after every event and wake().
  std::function<bool()> wanted;
  // The window the keys are taken from (the application navigation started from),
  // asked when the grabs are put in place; 0, or a window that is gone: any window.
  std::function<uint64_t()> target;
  std::function<KeyDecision(const GrabbedPress&)> on_key;
  // Button 1, 2 or 3 pressed anywhere (screen coordinates); nothing is taken.
  std::function<void(int button, Point at)> on_button;
  // The application in front changed.
  std::function<void()> on_active_change;
  // The hook is set up and listening.
  std::function<void()> on_ready;
};

struct KeyHook {
  virtual ~KeyHook() = default;
  // Runs on the calling thread until stop() or until the display is lost; the grabs
  // are held exactly while `wanted()` gives true, and never outlive this call.
  virtual Result<void> run(const std::vector<GrabKey>& keys, const KeyHookHandlers& handlers) = 0;
  // Any thread: ask `wanted()` again now.
  virtual void wake() = 0;
  // Any thread: like wake(), then waits until the grabs wanted() asks for are in
  // place on the server, at most `bound`; false when they may not be (the hook is not
  // running, or the time ran out).
  virtual bool settle(std::chrono::milliseconds bound) = 0;
  // Any thread: ends run().
  virtual void stop() = 0;
};

}  // namespace vorrel::platform
