#pragma once
// The application object: everything of the user interface, owned by the UI thread.
// App::create builds it once after the native window exists; update() is one frame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/runs/balance.h"
#include "app/views/history/bottom_bar.h"
#include "ui/render/fonts.h"
#include "app/views/history/history.h"
#include "app/views/settings/settings_state.h"
#include "app/core/history_ops.h"
#include "app/core/panels.h"
#include "app/core/shared_state.h"
#include "websrv/submission.h"
#include "ui/render/textures.h"
#include "app/state/entry_state.h"
#include "app/state/transcript.h"
#include "app/core/ui_message.h"
#include "app/dialogs/task_import.h"
#include "app/views/rules/rules_win.h"
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"
#include "ai/session/handle.h"
#include "base/channel.h"
#include "base/error.h"
#include "clip/clip_content.h"
#include "config/config.h"
#include "config/sessions.h"
#include "platform/platform.h"

namespace vorrel {

inline constexpr int64_t TOAST_SHOW_SECS = 3;
inline constexpr int64_t PERMISSION_TIMEOUT_SECS = 600;
inline constexpr float TITLE_BAR_HEIGHT = 44;
inline constexpr float TOAST_BOTTOM_OFFSET = 64;
inline constexpr std::chrono::milliseconds RUN_REPAINT_INTERVAL{100};
inline constexpr std::chrono::milliseconds TOAST_REPAINT_INTERVAL{500};
// While the window is dragged its frames follow the pointer at the display's pace. The
// toolkit reports the pointer relative to the window, which moves with it: a motion
// that meets the window where the one before left the pointer in it is dropped as no
// motion at all, and the window would stay a step behind until the next.
inline constexpr std::chrono::milliseconds WINDOW_DRAG_REPAINT_INTERVAL{16};
// The main window's title: also how a second start finds the first one's window.
inline constexpr const char* MAIN_WINDOW_TITLE = "Vorrel";
inline constexpr float WINDOW_WIDTH_PT = 612, WINDOW_HEIGHT_PT = 780;
inline constexpr float WINDOW_MIN_WIDTH_PT = 540, WINDOW_MIN_HEIGHT_PT = 560;

// The frame's requests to the loop that drives it.
struct FrameRequests {
  bool cancel_close = false;
  // The earliest delayed repaint asked for in this frame.
  std::optional<std::chrono::milliseconds> repaint_after;
  bool repaint_now = false;
  // The frame drew the window (it is shown): the loop renders and swaps.
  bool visible_frame = false;
  void repaint_in(std::chrono::milliseconds d) {
    if (!repaint_after || d < *repaint_after) repaint_after = d;
  }
};

// What the loop tells the frame.
struct FrameInput {
  bool close_requested = false;
  // The window's size in points, and pixels per point.
  float screen_width = 0, screen_height = 0;
  float pixels_per_point = 1;
};

// The part of App::create's start-up work that needs neither the window nor the GUI
// context, so that it can be done on another thread while the window starts: the
// first page of the history and both counts, and the fonts baked into an atlas of
// their own with the characters of the entries the first frame can show.
struct AppPrelude {
  HistoryList history;  // the list by id, its first entries and both counts
  Fonts fonts;
};
// Any thread; reads `db` once (the caller holds it alone). The fonts bake with
// Fonts::setup_detached.
AppPrelude prepare_app(Db& db, const Config& config, float pixels_per_point);

struct App {
  // What App::create needs besides the settings and the capture channel.
  struct Services {
    platform::Platform* platform = nullptr;
    std::shared_ptr<SharedState> shared;
    std::shared_ptr<GuiContext> ctx;
    // Where picture textures go: the software renderer's in the program.
    TextureBackend* textures = nullptr;
    // Starts the loopback task-library server that hands packs to `submissions` and
    // shows the window through `show` (the program binds its fixed address); what it
    // gives owns the server, and stops and joins it when it goes. Empty: no server.
    std::function<std::shared_ptr<void>(SubmissionSender submissions, std::function<void(bool)> show)>
        start_task_library;
    // Asks the program to end (the tray's quit item); empty: exit code 0 at once.
    std::function<void()> quit;
  };

  // Runs the start-up work that needs the window and the GUI context, in its fixed
  // order, and starts the long-lived threads. A thread that cannot start is fatal.
  // With a `prelude` (made by prepare_app for the same scale and settings, the
  // context created with its atlas) its list and fonts are taken instead of read and
  // baked here.
  static std::unique_ptr<App> create(Services services, Config config, Receiver<ClipContent> clip_rx,
                                     float content_scale, std::optional<AppPrelude> prelude = std::nullopt);
  // One frame; UI thread.
  void update(const FrameInput& in, FrameRequests& out);

  platform::Platform& platform;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<GuiContext> ctx;
  Fonts fonts;
  float content_scale = 1;
  // Of the last frame: the monitor's scale times the zoom.
  float pixels_per_point = 1;

  // The history list and the state around it that the list, the bottom bar and the
  // navigation pass share: entries, search, keyboard selection, detail panel, the
  // settings and tasks windows' flags, runs and conversations in flight.
  HistoryView history;
  // Runs, sessions, conversations and what the views keep, one record per entry (the
  // history view's, which its list reads).
  EntryStates& entries = history.entries;
  std::unique_ptr<TextureCache> thumbs;
  // What the cards and the bottom bar call, bound to this App.
  std::unique_ptr<HistoryServices> history_services;
  // Title bar, detail panel and quick popup.
  PanelState panel;

  bool wants_focus = false;
  bool file_filter_focused = false;
  // Windows and dialogs. The tasks and rules windows edit `config` (the working copy);
  // the new-task dialog is open while it has a target; an import waits in
  // `pending_import` for the user's choice, and `import_unsaved` keeps a merged import
  // through a refresh of the working copy until it is saved.
  TasksWindowState tasks_window;
  bool rules_open = false;
  RulesWindowState rules_window;
  std::optional<ClipItem> new_task_target;
  NewTaskDialog new_task;
  uint32_t new_task_shown = 0;  // the opening last drawn
  // Closing the dialog with text typed asks first.
  bool new_task_discard = false, new_task_discard_opening = false;
  float new_task_height = 0;
  std::optional<PendingImport> pending_import;
  float import_dialog_height = 0;
  bool import_unsaved = false;
  // Task-library submissions: the channel's end, the pack waiting for the user, and
  // the frames its dialog has shown since it arrived.
  SubmissionReceiver submission_rx;
  std::optional<TaskSubmission> pending_install;
  uint32_t install_frames = 0;
  bool install_skip_rules = false;
  // GUI time at which the pending pack was first drawn.
  double install_shown_at = 0;

  // In-window toast.
  std::string toast_text;
  MonoClock::time_point toast_at;

  // Window geometry (screen pixels).
  bool maximized = false;
  platform::Rect restore_rect;
  std::optional<platform::Rect> quick_saved_rect;
  std::optional<int32_t> unwidened_width;
  std::optional<int64_t> quick_paste_item;

  uint64_t last_session_serial = 0;
  // Runs started by run_task that have not finished (never below 0).
  int64_t run_count = 0;
  CliSessionMap cli_sessions;
  ApiSessionMap api_sessions;

  // The settings window (its page and zoom preview) and the jobs of its model cards:
  // by the card's index, each in-flight job with its serial (only the answer of the
  // job in flight for a card is taken), balances by configuration name.
  SettingsState settings;
  std::map<size_t, std::pair<bool, std::string>> config_test_results;
  std::map<size_t, uint64_t> config_tests_running;
  std::map<size_t, Result<std::vector<std::string>>> model_lists;
  std::map<size_t, uint64_t> model_list_fetching;
  std::map<std::string, BalanceEntry> balances;
  // Names with an immediate balance query in flight.
  std::set<std::string> balance_jobs;
  // Starts the thread of one balance query; empty: balance_query_thread against the
  // provider. Tests run the job their own way.
  std::function<void(BalanceQueryJob)> balance_query_starter;
  std::optional<VersionFile> update_notice;

  // Settings: as last saved, and the working copy the windows edit.
  Config saved_config;
  Config config;

  UiSender ui_tx;
  Receiver<UiMessage> ui_rx;
  bool first_frame_done = false;

  App(platform::Platform& p, std::shared_ptr<SharedState> s, std::shared_ptr<GuiContext> c, UiSender tx,
      Receiver<UiMessage> rx)
      : platform(p), shared(std::move(s)), ctx(std::move(c)), ui_tx(std::move(tx)), ui_rx(std::move(rx)) {}
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shows or hides the window (set_window_visible with this App's services).
  void set_window_visible(bool show);

  // Threads that run a loop of the platform's services; joined (after their loops
  // were stopped) when the App goes, before the services can.
  std::vector<Thread> loop_threads;
  // The task-library server's owner (see Services::start_task_library).
  std::shared_ptr<void> task_library;
};

// Shows the window at the cursor or hides it; a hide ends keyboard navigation and
// lets the navigation hook's grabs go at once. Any thread.
void show_or_hide_window(const platform::Platform& p, SharedState& shared, bool show);

// The history view's smallest size again, after the quick popup went below it. UI thread.
void restore_history_min_size(App& app);

// Fills app.history_services with the App's own hooks (its window, toast, detail
// panel and dialogs).
void bind_history_services(App& app);

// Widens the window for the detail panel while it is open, gives the width back when
// it closes; nothing while maximized. UI thread.
void resize_for_detail_panel(App& app, float pixels_per_point);
// Fills the work area, or puts the saved rectangle back (and widens it again for an
// open detail panel). UI thread.
void toggle_maximize(App& app, float pixels_per_point);

// The label a submission is logged and offered under, and its source.
std::string submission_display_name(const TaskSubmission& s);
std::string submission_source(const TaskSubmission& s);
// Step of every frame: takes the waiting submissions; the last one waits for the user.
void take_submissions(App& app);

// The in-window toast: the text replaces the old one and its time starts now.
void set_toast(App& app, std::string text, MonoClock::time_point now = MonoClock::now());
void set_toast_text(App& app, std::string_view text, MonoClock::time_point now = MonoClock::now());
// Whether the toast shows at `now`: a text set at most TOAST_SHOW_SECS whole seconds
// ago, or any runs in flight.
bool toast_visible(const App& app, MonoClock::time_point now);

// Pastes the result of the quick popup's run into the application in front.
void paste_quick_result(App& app, int64_t item_id);
// Forgets the per-entry state of entries no longer in the list.
void prune_item_state(App& app);

// Whether the window needs the keyboard focus this frame.
bool window_wants_focus(const App& app);

}  // namespace vorrel
