#pragma once
// Keyboard navigation in the window: the keys the hook queued and the window's own
// key presses move a keyboard selection through the list, open and close the detail
// panel, paste, and hide the window. Runs once per history-view frame on the UI thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/shared_state.h"

namespace vorrel {

// The keys the window itself reads; digits are the main row's 1 to 9.
enum class WindowKey {
  Up,
  Down,
  Right,
  Left,
  Enter,
  Escape,
  Digit1,
  Digit2,
  Digit3,
  Digit4,
  Digit5,
  Digit6,
  Digit7,
  Digit8,
  Digit9
};

// Appends one NavKey for each key pressed this frame, in this fixed order: the arrows
// Up, Down, Right, Left, then Enter, Escape, then (only while Ctrl is held and Shift
// is not) Ctrl+1 to Ctrl+9 as PasteNth.
void read_nav_keys(const std::function<bool(WindowKey)>& pressed, bool ctrl, bool shift, std::vector<NavKey>& out);

// The window state the pass reads and writes.
struct NavPassState {
  std::optional<int64_t>& kb_selection;
  bool& scroll_to_selection;
  bool& detail_open;
  std::optional<int64_t>& detail_item;
  int& detail_tab;  // 0 entry, 1 conversation, 2 artifacts
  std::string* file_filter = nullptr;
};

// What the keys do beyond the state.
struct NavPassActions {
  // Copies the entry with this id to the clipboard and pastes it (the list holds ids;
  // the entry is read when a key pastes it).
  std::function<void(int64_t id)> paste;
  std::function<void()> hide;
  std::function<void()> close_detail;
  std::function<void()> resize_for_detail_panel;
};

// Whether the keys act this frame: keyboard navigation on in the saved settings and
// no settings, tasks or rules window, new-task dialog or waiting import open.
struct NavPassGate {
  bool kb_nav = false;
  bool dialogs_closed = true;
  bool text_field_focused = false;
};

// One key against the list (its entries' ids, in list order) as it was when the pass began.
void apply_nav_key(const NavKey& key, const std::vector<int64_t>& ids, NavPassState& st, const NavPassActions& act);

// The pass: takes every queued key (always), adds the window's own unless a text
// field has the focus, and applies them in order when the gate allows. A frame
// without keys costs the same whatever the length of the list.
void navigation_pass(SharedState& shared, const std::vector<int64_t>& ids, const NavPassGate& gate,
                     const std::function<void(std::vector<NavKey>&)>& read_window_keys, NavPassState st,
                     const NavPassActions& act);

}  // namespace vorrel
