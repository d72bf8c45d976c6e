#pragma once
// Keyboard navigation while another application keeps the focus: the hook takes the
// navigation keys while navigation is in force and queues them for the window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "platform/hotkeys.h"

namespace vorrel {

// The NavKey of a grabbed key: arrows, Enter and Escape whatever is held, the digits
// 1 to 9 only with Ctrl (Shift and Alt are not looked at).
std::optional<NavKey> map_nav_key(uint32_t key, bool ctrl);

// How long the show hotkey waits for the hook's grabs. The keyboard is held for that
// time; the grabs take a round trip or two, far less even on a loaded machine.
inline constexpr std::chrono::milliseconds NAV_GRAB_SETTLE{250};

// Exactly the keys the hook takes.
std::vector<platform::GrabKey> nav_grab_keys();

// Navigation is in force while the window is shown and navigation is on.
bool navigation_in_force(const SharedState& shared);

// What the hook looks at on the desktop. Ids are the window backend's opaque ones.
struct KbNavDesktop {
  std::function<uint64_t()> foreground;
  std::function<uint64_t()> main_window;  // 0 while unknown
  std::function<std::optional<platform::Rect>()> main_rect;
};

// A grabbed key-down: the program's own synthetic keys pass, and so does everything
// while navigation is not in force or another window than the one navigation started
// from is in front (navigation then ends). A mapped key is queued, a repaint asked
// for and the key swallowed.
platform::KeyDecision kb_nav_key(SharedState& shared, GuiContext& gui, const KbNavDesktop& desktop,
                                 const platform::GrabbedPress& press);
// A button press anywhere: one outside the main window ends navigation.
void kb_nav_button(SharedState& shared, const KbNavDesktop& desktop, int button, platform::Point at);
// The application in front changed: navigation ends unless its target is still in front.
void kb_nav_active_change(SharedState& shared, const KbNavDesktop& desktop);

// Thread body: runs the hook for the rest of the process (or until the hook stops).
void kb_nav_hook_thread(platform::KeyHook& hook, SharedState& shared, GuiContext& gui, KbNavDesktop desktop);

}  // namespace vorrel
