/*
 * Registers global key combinations and turns their press events into actions. The pause key
 * becomes a message to the UI, the quick key opens the window while the deadline set by a capture
 * lasts, and any other id toggles the window. When that toggle shows the window and keyboard
 * navigation is enabled, navigation starts with the foreground application as its target.
 */
#include "app/threads/hotkeys.h"

#include "base/time.h"
#include "config/debug_log.h"

namespace vorrel {

void register_hotkeys(platform::Hotkeys& hotkeys) {
  struct Combo {
    uint32_t id;
    char key;
    const char* name;
  };
  constexpr Combo combos[] = {
      {HOTKEY_SHOW, 'V', "Ctrl+Shift+V"}, {HOTKEY_PAUSE, 'Z', "Ctrl+Shift+Z"}, {HOTKEY_QUICK, 'C', "Ctrl+Shift+C"}};
  for (const auto& c : combos) {
    auto r = hotkeys.register_hotkey(c.id, platform::MOD_CTRL | platform::MOD_SHIFT, c.key);
    debug_log(r ? std::string("hotkey registered: ") + c.name : "hotkey register FAILED: " + r.error().full_text());
  }
}

void handle_hotkey_event(platform::HotkeyEvent ev, const UiSender& tx, GuiContext& gui, SharedState& shared,
                         uint32_t pause_id, uint32_t quick_id, const HotkeyDesktop& desktop) {
  debug_log(std::string("hotkey event: state=") + (ev.pressed ? "Pressed" : "Released"));
  if (!ev.pressed) return;
  if (ev.id == pause_id) {
    tx.send(ui_message::ToggleMonitor{});
    gui.request_repaint();
    return;
  }
  if (ev.id == quick_id) {
    int64_t deadline = shared.quick_deadline_ms.load();
    // Zero means that the key is not armed. The deadline itself still counts: with 5000, a press
    // at 5000 opens the window and one at 5001 does nothing.
    if (deadline == 0 || unix_now_ms() > deadline) return;
    shared.quick_mode = true;
    desktop.set_visible(true);
    return;
  }
  // Read before the toggle, because navigation may start only when this press is the one that
  // shows the window.
  bool was_visible = desktop.window_visible();
  desktop.set_visible(!was_visible);
  if (!was_visible && shared.kb_nav.load()) {
    // The hook reads nav_active before nav_target_window: the target is written first.
    shared.nav_target_window = static_cast<uintptr_t>(desktop.foreground());
    shared.nav_active = true;
    shared.nav_opened = true;
    if (desktop.nav_started) desktop.nav_started();
  }
}

void hotkey_event_thread(platform::Hotkeys& hotkeys, UiSender tx, GuiContext& gui, SharedState& shared,
                         uint32_t pause_id, uint32_t quick_id, HotkeyDesktop desktop) {
  auto ended = hotkeys.run_event_loop(
      [&](platform::HotkeyEvent ev) { handle_hotkey_event(ev, tx, gui, shared, pause_id, quick_id, desktop); });
  if (!ended) debug_log("hotkey loop ended: " + ended.error().full_text());
}

}  // namespace vorrel
