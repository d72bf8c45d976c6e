/*
 * Decides for each grabbed key press whether the program takes it or lets it through. The hook's
 * callbacks work on the visible and nav_active flags and on the target window recorded when
 * navigation started. Accepted keys are appended to nav_keys and a repaint is requested, so that
 * the UI can take them from there. A button press outside the window or a change of the foreground
 * application clears nav_active, after which keys pass.
 */
#include "app/threads/kb_nav.h"

#include "base/trace.h"
#include "config/debug_log.h"

namespace vorrel {

using platform::KeyDecision;

std::optional<NavKey> map_nav_key(uint32_t key, bool ctrl) {
  switch (key) {
    case platform::KEY_UP:
      return nav_key::Up{};
    case platform::KEY_DOWN:
      return nav_key::Down{};
    case platform::KEY_RIGHT:
      return nav_key::Right{};
    case platform::KEY_LEFT:
      return nav_key::Left{};
    case platform::KEY_ENTER:
      return nav_key::Enter{};
    case platform::KEY_ESCAPE:
      return nav_key::Esc{};
    default:
      // Digit key codes equal their characters, so '3' minus '0' gives PasteNth{3}. Without Ctrl a
      // digit maps to nothing, and kb_nav_key lets it pass.
      if (ctrl && key >= '1' && key <= '9') return nav_key::PasteNth{static_cast<uint8_t>(key - '0')};
      return std::nullopt;
  }
}

// Has to stay in step with map_nav_key: a key listed only here would be grabbed and then passed
// on, and one mapped only there would not be asked for from the hook.
std::vector<platform::GrabKey> nav_grab_keys() {
  std::vector<platform::GrabKey> keys = {{platform::KEY_UP, false},    {platform::KEY_DOWN, false},
                                         {platform::KEY_RIGHT, false}, {platform::KEY_LEFT, false},
                                         {platform::KEY_ENTER, false}, {platform::KEY_ESCAPE, false}};
  for (uint32_t d = '1'; d <= '9'; ++d) keys.push_back({d, true});
  return keys;
}

// Hiding the window is enough to stop the taking of keys, even while nav_active is still true.
bool navigation_in_force(const SharedState& shared) { return shared.visible.load() && shared.nav_active.load(); }

namespace {

// Navigation stays only while the application it started from is in front; the
// program's own window in front hands the keys to the window's own handling.
bool target_in_front(const SharedState& shared, const KbNavDesktop& desktop) {
  uint64_t fg = desktop.foreground();
  uint64_t main = desktop.main_window();
  // While the main window is unknown its id is 0, which must not be taken for a match with a
  // foreground id of 0; the target comparison alone then decides.
  return !(main != 0 && fg == main) && fg == static_cast<uint64_t>(shared.nav_target_window.load());
}

}  // namespace

KeyDecision kb_nav_key(SharedState& shared, GuiContext& gui, const KbNavDesktop& desktop,
                       const platform::GrabbedPress& press) {
  // Tested before the foreground check, so a synthetic key cannot end navigation.
  if (press.own) return KeyDecision::Pass;
  if (!navigation_in_force(shared)) return KeyDecision::Pass;
  // Checked again at each key, so navigation ends here even if the hook has not yet reported that
  // another application came to the front.
  if (!target_in_front(shared, desktop)) {
    shared.nav_active = false;
    return KeyDecision::Pass;
  }
  auto key = map_nav_key(press.key, press.ctrl);
  if (!key) return KeyDecision::Pass;
  shared.nav_keys.with([&](std::vector<NavKey>& keys) { keys.push_back(*key); });
  trace_stamp("nav_queued");
  gui.request_repaint();
  return KeyDecision::Swallow;
}

void kb_nav_button(SharedState& shared, const KbNavDesktop& desktop, int button, platform::Point at) {
  if (button < 1 || button > 3 || !shared.nav_active.load()) return;
  auto r = desktop.main_rect();
  if (!r) return;
  // The right and bottom edges are exclusive: in a window from x 100 to 500, a press at 499 is
  // inside and one at 500 ends navigation.
  if (at.x < r->left || at.x >= r->right || at.y < r->top || at.y >= r->bottom) shared.nav_active = false;
}

void kb_nav_active_change(SharedState& shared, const KbNavDesktop& desktop) {
  if (navigation_in_force(shared) && !target_in_front(shared, desktop)) shared.nav_active = false;
}

void kb_nav_hook_thread(platform::KeyHook& hook, SharedState& shared, GuiContext& gui, KbNavDesktop desktop) {
  if (desktop.main_window() == 0) {
    debug_log("kb_nav hook: 未找到窗口句柄，钩子未安装");
    return;
  }
  platform::KeyHookHandlers handlers;
  handlers.wanted = [&] { return navigation_in_force(shared); };
  handlers.target = [&] { return static_cast<uint64_t>(shared.nav_target_window.load()); };
  handlers.on_key = [&](const platform::GrabbedPress& p) { return kb_nav_key(shared, gui, desktop, p); };
  handlers.on_button = [&](int button, platform::Point at) { kb_nav_button(shared, desktop, button, at); };
  handlers.on_active_change = [&] { kb_nav_active_change(shared, desktop); };
  // Tells the two failures apart in the log: an error from run before on_ready is a failed
  // install, one after it is the end of a working hook.
  bool ready = false;
  handlers.on_ready = [&] {
    ready = true;
    debug_log("kb_nav hook installed");
  };
  auto ended = hook.run(nav_grab_keys(), handlers);
  if (ended) return;
  // One hook serves keys and buttons here: both fail together.
  std::string why = ended.error().full_text();
  debug_log(ready ? "kb_nav hook ended: " + why : "kb_nav hook install FAILED: kb=" + why + " mouse=" + why);
}

}  // namespace vorrel
