/*
 * Takes clipboard captures and mouse clicks off two channels and turns them into changes of
 * SharedState, window visibility and messages to the UI. A capture passes the monitoring flag, the
 * self-copy check, storage and rule matching in that order, then opens the window or sets the
 * deadline that the quick hotkey compares with the clock. The click loop hides the window, guided
 * by the dialog count and closing time that NativeDialogScope maintains.
 */
#include "app/threads/clip_consumer.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "base/time.h"
#include "base/trace.h"
#include "clip/capture.h"
#include "config/debug_log.h"

namespace vorrel {

namespace {

// A sum can only overflow in the direction of b's sign, so b picks the limit: INT64_MAX - 5 plus
// 10 gives INT64_MAX. A huge timeout thus becomes a deadline far ahead instead of wrapping into
// the past.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// False when the capture arrived while paused: that one asks for no repaint.
bool handle_capture(ClipContent&& clip, GuiContext& gui, SharedState& shared, const UiSender& ui,
                    const SetWindowVisible& set_window_visible) {
  const std::string& hash = clip_hash(clip);
  if (!shared.monitoring.load()) {
    // The echo of an own write made while paused must not linger and swallow the
    // user's next real copy of the same content.
    take_self_copied_hash(shared, hash);
    return false;
  }
  if (take_self_copied_hash(shared, hash)) return true;

  auto item = store_clip({shared.db, shared.max_items, shared.history_changed}, std::move(clip));
  if (!item) return true;
  shared.last_item_id.store(item->id);

  std::optional<RuleMatch> match;
  {
    // Both locks are held through the match, rules first. Code that takes both must keep this
    // order, or two threads could wait for each other.
    auto rules = shared.rules.lock();
    auto cooldowns = shared.rule_cooldowns.lock();
    match = match_rules(*rules, *cooldowns, *item);
  }

  // A match that wants confirmation starts nothing here: its task name is left in
  // pending_rule_task and the window opens even when a timeout is set.
  bool confirm = match && match->confirm;
  if (confirm) {
    shared.pending_rule_task.with([&](std::optional<std::string>& p) { p = match->task.name; });
  }
  int64_t timeout = shared.quick_timeout_ms.load();
  if (timeout <= 0 || confirm) {
    shared.quick_mode.store(true);
    set_window_visible(true);
  } else {
    shared.quick_deadline_ms.store(saturating_add(unix_now_ms(), timeout));
  }

  if (match && !confirm) {
    if (shared.running_runs.load() == 0) {
      ui.send(ui_message::RuleHit{match->rule, std::move(match->task), *item});
      gui.request_repaint();
    } else {
      debug_log(fmt::format("自动规则「{}」命中，但有任务正在运行，未启动任务「{}」", match->rule, match->task.name));
      // Told once while the runs last; the window repaints for it when it is shown.
      if (!shared.busy_rule_hit_told.exchange(true)) ui.send(ui_message::Toast{std::string(RULE_SKIPPED_BUSY_TOAST)});
    }
  }
  return true;
}

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now().time_since_epoch()).count();
}

}  // namespace

void bound_clip_queue(Receiver<ClipContent>& clips, const ClipQueueBound& bound) {
  clips.bound(bound.captures, bound.bytes, clip_bytes);
}

void clip_event_consumer(Receiver<ClipContent> clips, GuiContext& gui, SharedState& shared, UiSender ui,
                         const SetWindowVisible& set_window_visible, const ClipQueueBound& bound) {
  bound_clip_queue(clips, bound);
  while (auto clip = clips.recv()) {
    trace_stamp("clip_received");
    // handle_capture has to stand first: the visible flag is read after it, so a window it has
    // just shown gets its repaint.
    if (handle_capture(std::move(*clip), gui, shared, ui, set_window_visible) && shared.visible.load())
      gui.request_repaint();
  }
}

void click_outside_watcher(Receiver<ClickEvent> clicks, SharedState& shared, platform::Input& input,
                           const SetWindowVisible& set_window_visible) {
  // Outside when the button went down and still outside now.
  while (auto click = clicks.recv()) {
    if (!click->outside || !shared.visible.load()) continue;
    // With no dialog open, a click handled 400 ms after the last one closed is still skipped,
    // while one at 700 ms counts.
    if (shared.native_dialogs.load() > 0 ||
        steady_now_ms() - shared.native_dialog_closed_ms.load() < NATIVE_DIALOG_CLICK_SLACK_MS)
      continue;
    if (cursor_outside_main_window(input)) set_window_visible(false);
  }
}

NativeDialogScope::NativeDialogScope(SharedState& shared) : shared_(shared) { ++shared_.native_dialogs; }

NativeDialogScope::~NativeDialogScope() {
  // The time is stored before the count drops. The other way round, the watcher could see no open
  // dialog together with an old closing time and hide the window.
  shared_.native_dialog_closed_ms.store(steady_now_ms());
  --shared_.native_dialogs;
}

}  // namespace vorrel
