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
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/dialogs/dialogs_state.h"
#include "app/model/frame.h"
#include "app/model/history_list.h"
#include "app/model/panels.h"
#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "app/state/app_state.h"
#include "app/views/chat/chat_state.h"
#include "app/views/history/history_state.h"
#include "app/views/rules/rules_state.h"
#include "app/views/settings/settings_state.h"
#include "app/views/tasks/tasks_state.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/thread.h"
#include "clip/clip_content.h"
#include "config/config.h"
#include "platform/platform.h"
#include "ui/render/fonts.h"
#include "ui/render/textures.h"
#include "websrv/submission.h"

namespace vorrel {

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
// The same with `fonts` baked by Fonts::setup_detached for the same scale beforehand
// (at start, beside the opening of the store): when the first entries hold characters
// they lack, they are baked again with them here, not in the first frame.
AppPrelude prepare_app(Db& db, const Config& config, Fonts fonts, float pixels_per_point);

struct App : AppState, TasksViewState, RulesViewState, DialogsState, SettingsViewState {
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

  // The view states: each view reads and writes its own, and reaches the rest of the
  // program through the hooks they hold, which the App binds.
  DetailViewState detail;
  ChatViewState chat;
  std::unique_ptr<TextureCache> thumbs;
  // What the cards and the bottom bar call, bound to this App.
  std::unique_ptr<HistoryServices> history_services;
  // Task-library submissions: the channel's end (the pack waiting for the user is the
  // install dialog's).
  SubmissionReceiver submission_rx;

  Receiver<UiMessage> ui_rx;
  bool first_frame_done = false;

  App(platform::Platform& p, std::shared_ptr<SharedState> s, std::shared_ptr<GuiContext> c, UiSender tx,
      Receiver<UiMessage> rx)
      : AppState(p, std::move(s), std::move(c), std::move(tx)), ui_rx(std::move(rx)) {
    bind_view_hooks();
  }
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The hooks by which one view reaches another's state.
  void bind_view_hooks();

  // Ends the tray menu's thread when the App goes.
  std::stop_source menu_stop;
  // Threads that run a loop of the platform's services; joined (after their loops
  // were stopped) when the App goes, before the services can.
  std::vector<Thread> loop_threads;
  // The task-library server's owner (see Services::start_task_library).
  std::shared_ptr<void> task_library;
};

// Forgets what the views keep of entries no longer in the list, with the entries' state.
void prune_item_state(App& app);

// Fills app.history_services with the App's own hooks (its window, toast, detail
// panel and dialogs).
void bind_history_services(App& app);

// Widens the window for the detail panel while it is open, gives the width back when
// it closes; nothing while maximized. UI thread.
void resize_for_detail_panel(App& app, float pixels_per_point);
// Fills the work area, or puts the saved rectangle back (and widens it again for an
// open detail panel). UI thread.
void toggle_maximize(App& app, float pixels_per_point);

// Step of every frame: takes the waiting submissions; the last one waits for the user.
void take_submissions(App& app);

// Whether the window needs the keyboard focus this frame.
bool window_wants_focus(const App& app);

}  // namespace vorrel
