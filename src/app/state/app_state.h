#pragma once
// What the runs and the views of the application share, owned by the App (which adds
// the view states, the window's loop and the threads on top): the settings, the
// history list and its model, the per-entry records, the sessions, the toast and the
// window geometry. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "ai/session/handle.h"
#include "app/model/balances.h"
#include "app/model/frame.h"
#include "app/model/history_list.h"
#include "app/model/panels.h"
#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "app/state/entry_state.h"
#include "app/state/transcript.h"
#include "base/time.h"
#include "config/config.h"
#include "config/sessions.h"
#include "db/item.h"
#include "platform/platform.h"
#include "ui/render/fonts.h"

namespace vorrel {

inline constexpr int64_t TOAST_SHOW_SECS = 3;

struct AppState {
  platform::Platform& platform;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<GuiContext> ctx;
  Fonts fonts;
  float content_scale = 1;
  // Of the last frame: the monitor's scale times the zoom.
  float pixels_per_point = 1;

  // The history list and the state around it that the list, the bottom bar and the
  // navigation pass share: entries, search, keyboard selection, detail panel, the
  // settings and tasks windows' flags.
  HistoryView history;
  // Runs, sessions, conversations and turns, one record per entry.
  EntryStates entries;
  // Title bar, detail panel and quick popup.
  PanelState panel;

  bool wants_focus = false;
  bool file_filter_focused = false;
  // The rules window is open; an import merged into the working copy is kept through
  // a refresh of it until it is saved.
  bool rules_open = false;
  bool import_unsaved = false;

  // In-window toast: its text, and when its time started (at the first frame that
  // drew it; until then `toast_drawn` is false).
  std::string toast_text;
  MonoClock::time_point toast_at;
  bool toast_drawn = false;

  // Window geometry (screen pixels).
  bool maximized = false;
  platform::Rect restore_rect;
  std::optional<platform::Rect> quick_saved_rect;
  std::optional<int32_t> unwidened_width;
  std::optional<int64_t> quick_paste_item;
  // The entry the new-task dialog is open for (none: closed).
  std::optional<ClipItem> new_task_target;

  uint64_t last_session_serial = 0;
  // Runs started by run_task that have not finished (never below 0).
  int64_t run_count = 0;
  CliSessionMap cli_sessions;
  ApiSessionMap api_sessions;

  // Balances by configuration name, the names with an immediate query in flight, and
  // what starts the thread of one query (empty: balance_query_thread against the
  // provider; tests run the job their own way).
  std::map<std::string, BalanceEntry> balances;
  std::set<std::string> balance_jobs;
  std::function<void(BalanceQueryJob)> balance_query_starter;
  std::optional<VersionFile> update_notice;

  // Settings: as last saved, and the working copy the windows edit.
  Config saved_config;
  Config config;

  UiSender ui_tx;

  // Shows or hides the window (show_or_hide_window with this state's services).
  void set_window_visible(bool show);

  AppState(platform::Platform& p, std::shared_ptr<SharedState> s, std::shared_ptr<GuiContext> c, UiSender tx);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// The in-window toast: the text replaces the old one and its time starts now.
void set_toast(AppState& app, std::string text, MonoClock::time_point now = MonoClock::now());
void set_toast_text(AppState& app, std::string_view text, MonoClock::time_point now = MonoClock::now());
// Whether the toast shows at `now`: a text not drawn yet, or first drawn at most
// TOAST_SHOW_SECS whole seconds ago, or any runs in flight. Its time is counted from
// the frame that first shows it, so a slow frame (a long save, a loaded machine)
// between the set and the screen takes nothing from it.
bool toast_visible(const AppState& app, MonoClock::time_point now);
// The frame at `now` draws the toast: a toast not drawn before starts its time.
void note_toast_drawn(AppState& app, MonoClock::time_point now);

// Shows the window at the cursor or hides it; a hide ends keyboard navigation and
// lets the navigation hook's grabs go at once. Any thread.
void show_or_hide_window(const platform::Platform& p, SharedState& shared, bool show);

// The history view's smallest size again, after the quick popup went below it.
void restore_history_min_size(AppState& app);

}  // namespace vorrel
