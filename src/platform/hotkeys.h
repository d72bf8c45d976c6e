#pragma once
// Global hotkeys: a combination registered under an id; presses and releases are
// reported on the thread that runs the loop.
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace vorrel::platform {

enum HotkeyModifiers : uint32_t { MOD_CTRL = 1, MOD_SHIFT = 2, MOD_ALT = 4, MOD_SUPER = 8 };

struct HotkeyEvent {
  uint32_t id = 0;
  bool pressed = true;  // false: released
};

struct Hotkeys {
  virtual ~Hotkeys() = default;
  // `key` is an uppercase ASCII letter or digit. Fails when another client holds it.
  virtual Result<void> register_hotkey(uint32_t id, uint32_t modifiers, char key) = 0;
  // Runs on the calling thread until shut down, calling `on_event` for each event.
  virtual Result<void> run_event_loop(const std::function<void(HotkeyEvent)>& on_event) = 0;
};

}  // namespace vorrel::platform
