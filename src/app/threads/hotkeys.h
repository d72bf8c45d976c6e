#pragma once
// The three global hotkeys: their registration and the thread that acts on them.
#include <cstdint>
#include <functional>

#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "platform/hotkeys.h"

namespace vorrel {

// Registration ids of Ctrl+Shift+V, Ctrl+Shift+Z and Ctrl+Shift+C.
inline constexpr uint32_t HOTKEY_SHOW = 1;
inline constexpr uint32_t HOTKEY_PAUSE = 2;
inline constexpr uint32_t HOTKEY_QUICK = 3;

// Registers the three combinations in that order; each success or failure is logged
// ("hotkey registered: …" / "hotkey register FAILED: …") and a failure leaves the
// others working.
void register_hotkeys(platform::Hotkeys& hotkeys);

// What the hotkeys act on, apart from the shared state.
struct HotkeyDesktop {
  std::function<bool()> window_visible;
  // Shows the window at the cursor, or hides it.
  std::function<void(bool)> set_visible;
  // The application in front (opaque id).
  std::function<uint64_t()> foreground;
  // Keyboard navigation just started: returns once the hook holds its keys (or a
  // bound passed). The keyboard is held meanwhile, so a key typed straight after the
  // hotkey is already navigation's.
  std::function<void()> nav_started;
};

// Acts on one event; the hotkey thread's step.
void handle_hotkey_event(platform::HotkeyEvent ev, const UiSender& tx, GuiContext& gui, SharedState& shared,
                         uint32_t pause_id, uint32_t quick_id, const HotkeyDesktop& desktop);

// Thread body: runs the registrar's loop until it ends.
void hotkey_event_thread(platform::Hotkeys& hotkeys, UiSender tx, GuiContext& gui, SharedState& shared,
                         uint32_t pause_id, uint32_t quick_id, HotkeyDesktop desktop);

}  // namespace vorrel
