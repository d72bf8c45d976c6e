/*
 * Passes each left-button press the platform reports to whichever sender sits in a process-wide
 * slot. The slot is filled before the hook thread starts, so the first press already finds its
 * sender.
 */
#include <cstdio>

#include "base/thread.h"
#include "monitor/monitor.h"

namespace vorrel {

SenderSlot<ClickEvent>& click_sender_slot() {
  static SenderSlot<ClickEvent> slot;
  return slot;
}

void mouse_hook_thread(platform::Input& input) {
  // Runs inside the system's hook call: two quick queries, the slot's lock and a
  // non-blocking send.
  auto ended =
      input.run_mouse_hook([&input] { click_sender_slot().send(ClickEvent{cursor_outside_main_window(input)}); });
  if (!ended) std::fputs("安装鼠标钩子失败\n", stderr);
}

Result<Thread> start_mouse_hook(Sender<ClickEvent> tx, platform::Input& input) {
  click_sender_slot().replace(std::move(tx));
  return spawn_thread("mouse_hook_thread", [&input] { mouse_hook_thread(input); });
}

bool cursor_outside_main_window(platform::Input& input) {
  auto cursor = input.cursor_position();
  if (!cursor) return false;
  auto rect = input.main_window_rect();
  if (!rect) return false;
  // With left 100 and right 300, x = 100 and x = 299 are inside, x = 300 is not.
  bool inside =
      rect->left <= cursor->x && cursor->x < rect->right && rect->top <= cursor->y && cursor->y < rect->bottom;
  return !inside;
}

}  // namespace vorrel
