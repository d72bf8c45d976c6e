/*
 * Turns key presses into moves of the list selection and into calls of the paste, hide and detail
 * callbacks. Each pass empties the hook's queue, appends the window's own keys and applies them
 * one by one to a copy of the list's ids. The state is reached through references in NavPassState,
 * so a key sees what the one before it changed, and the window's code sees the result after the
 * pass.
 */
#include "app/threads/nav_pass.h"

#include <algorithm>

#include "base/trace.h"

namespace vorrel {

void read_nav_keys(const std::function<bool(WindowKey)>& pressed, bool ctrl, bool shift, std::vector<NavKey>& out) {
  const std::pair<WindowKey, NavKey> fixed[] = {
      {WindowKey::Up, nav_key::Up{}},     {WindowKey::Down, nav_key::Down{}},   {WindowKey::Right, nav_key::Right{}},
      {WindowKey::Left, nav_key::Left{}}, {WindowKey::Enter, nav_key::Enter{}}, {WindowKey::Escape, nav_key::Esc{}},
  };
  for (const auto& [k, nav] : fixed) {
    if (pressed(k)) out.push_back(nav);
  }
  if (!ctrl || shift) return;
  for (int d = 1; d <= 9; ++d) {
    // Relies on the digit values of WindowKey being consecutive: for d = 3 this is Digit1 + 2,
    // which is Digit3.
    auto k = static_cast<WindowKey>(static_cast<int>(WindowKey::Digit1) + d - 1);
    if (pressed(k)) out.push_back(nav_key::PasteNth{static_cast<uint8_t>(d)});
  }
}

namespace {

// The selected entry's position, none when there is no selection or its entry is gone.
std::optional<size_t> selected_position(const std::vector<int64_t>& ids, const std::optional<int64_t>& sel) {
  if (!sel) return std::nullopt;
  auto it = std::find(ids.begin(), ids.end(), *sel);
  if (it == ids.end()) return std::nullopt;
  return static_cast<size_t>(it - ids.begin());
}

// detail_item keeps its value, so opening the same entry again does not count as a change of entry
// and its file filter survives.
void close_panel(NavPassState& st, const NavPassActions& act) {
  st.detail_open = false;
  act.close_detail();
  act.resize_for_detail_panel();
}

// The same toggle as a row's detail button.
void toggle_detail(int64_t target, NavPassState& st, const NavPassActions& act) {
  // With the panel open on entry 7, Right on 7 closes it, while Right on 9 switches the entry and
  // keeps both the panel's size and its current tab. Only a panel that was closed goes back to tab
  // 0.
  bool was_open = st.detail_open;
  if (was_open && st.detail_item == target) {
    close_panel(st, act);
    return;
  }
  if (st.detail_item != target) {
    act.close_detail();
    st.detail_item = target;
    if (st.file_filter) st.file_filter->clear();
  }
  if (!was_open && st.detail_tab != 0) {
    if (st.detail_tab == 1) act.close_detail();
    st.detail_tab = 0;
  }
  if (!st.detail_open) {
    st.detail_open = true;
    act.resize_for_detail_panel();
  }
}

}  // namespace

void apply_nav_key(const NavKey& key, const std::vector<int64_t>& ids, NavPassState& st, const NavPassActions& act) {
  // On an empty list, last would wrap round to a huge index and front() would have no element to
  // return.
  if (ids.empty()) return;
  auto found = selected_position(ids, st.kb_selection);
  const size_t last = ids.size() - 1;
  // A selection whose entry has left the list counts as none, so Right and Enter then act on the
  // first entry.
  const int64_t target = found ? ids[*found] : ids.front();
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, nav_key::Up>) {
          // Without a selection Up starts at the bottom, and it stops at the top instead of
          // wrapping: in a list 10, 20, 30 repeated presses select 30, 20, 10, 10. Down mirrors
          // this from the top.
          st.kb_selection = ids[found ? (*found == 0 ? 0 : *found - 1) : last];
          st.scroll_to_selection = true;
        } else if constexpr (std::is_same_v<K, nav_key::Down>) {
          st.kb_selection = ids[found ? std::min(*found + 1, last) : 0];
          st.scroll_to_selection = true;
        } else if constexpr (std::is_same_v<K, nav_key::Right>) {
          st.kb_selection = target;
          toggle_detail(target, st, act);
        } else if constexpr (std::is_same_v<K, nav_key::Left>) {
          if (st.detail_open) close_panel(st, act);
        } else if constexpr (std::is_same_v<K, nav_key::Enter>) {
          act.paste(target);
        } else if constexpr (std::is_same_v<K, nav_key::Esc>) {
          act.hide();
        } else if constexpr (std::is_same_v<K, nav_key::PasteNth>) {
          // Counts from the top of the list whatever is selected: with three entries, 3 pastes
          // ids[2] and 4 does nothing.
          if (k.n >= 1 && k.n <= ids.size()) act.paste(ids[k.n - 1]);
        }
      },
      key);
}

void navigation_pass(SharedState& shared, const std::vector<int64_t>& ids, const NavPassGate& gate,
                     const std::function<void(std::vector<NavKey>&)>& read_window_keys, NavPassState st,
                     const NavPassActions& act) {
  // The queue is emptied before the gate is looked at, so keys that came while a dialog was open
  // are dropped instead of acting once it closes.
  std::vector<NavKey> keys = shared.nav_keys.with([](std::vector<NavKey>& q) { return std::exchange(q, {}); });
  if (!keys.empty()) trace_stamp("nav_taken", static_cast<int64_t>(keys.size()));
  if (!gate.kb_nav || ids.empty() || !gate.dialogs_closed) return;
  // Text focus holds back only the window's own keys; those from the hook were pressed while
  // another application had the focus.
  if (!gate.text_field_focused && read_window_keys) read_window_keys(keys);
  if (keys.empty()) return;
  // A paste or hide changes nothing the later keys are judged by: they still apply,
  // against the list as it was (copied only when there are keys).
  const std::vector<int64_t> copy = ids;
  for (const auto& k : keys) apply_nav_key(k, copy, st, act);
}

}  // namespace vorrel
