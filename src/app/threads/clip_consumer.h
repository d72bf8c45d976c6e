#pragma once
// The two background threads that act on clipboard captures and on left clicks.
#include <cstdint>
#include <functional>

#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "base/channel.h"
#include "clip/clip_content.h"
#include "monitor/monitor.h"
#include "platform/input.h"

namespace vorrel {

// Shows the main window at the cursor (true) or hides it (false), with what that
// does to the shared flags.
using SetWindowVisible = std::function<void(bool visible)>;

// The toast, once while runs are in progress, for a rule hit dropped because of them.
inline constexpr const char* RULE_SKIPPED_BUSY_TOAST = "有任务正在运行，自动规则未启动";

// Bounds the captures waiting in `clips`: once the bound is reached, a send waits for
// room (the listener then reads the next copy only after that), and none is dropped.
void bound_clip_queue(Receiver<ClipContent>& clips, const ClipQueueBound& bound = {});

// Thread body: handles each capture in arrival order until every sender is gone.
// Drops captures while monitoring is off and the program's own writes; stores the
// rest, matches the rules, then opens the quick popup, arms its hotkey deadline or
// asks the user-interface thread to run a rule's task. A rule hit while a run is in
// progress is dropped, logged, and told in the toast once until no run is left. The
// captures waiting are bounded first (bound_clip_queue): a store that stalls holds
// the later copies back in order, never drops one.
void clip_event_consumer(Receiver<ClipContent> clips, GuiContext& gui, SharedState& shared, UiSender ui,
                         const SetWindowVisible& set_window_visible, const ClipQueueBound& bound = {});

// Thread body: for each left click while the window is shown, hides it when the
// cursor is outside it then; ends when every sender is gone. A click while a native
// dialog of the program is open, or just after it closed, is the dialog's and hides
// nothing.
void click_outside_watcher(Receiver<ClickEvent> clicks, SharedState& shared, platform::Input& input,
                           const SetWindowVisible& set_window_visible);

// A click that ended a native dialog (the second of a double click on a file) reaches
// the watcher up to this long after the dialog closed.
inline constexpr int64_t NATIVE_DIALOG_CLICK_SLACK_MS = 600;

// Held while a native dialog of the program is open (UI thread).
class NativeDialogScope {
 public:
  explicit NativeDialogScope(SharedState& shared);
  ~NativeDialogScope();
  NativeDialogScope(const NativeDialogScope&) = delete;
  NativeDialogScope& operator=(const NativeDialogScope&) = delete;

 private:
  SharedState& shared_;
};

}  // namespace vorrel
