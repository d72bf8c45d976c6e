#pragma once
// The tray icon and its menu: tray_thread keeps them in step with the shared state,
// menu_event_thread acts on the chosen items.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "base/channel.h"
#include "base/time.h"
#include "platform/tray.h"

namespace vorrel {

inline constexpr char TRAY_TOOLTIP[] = "Vorrel — 剪贴板 AI 增强";
inline constexpr char MENU_SHOW[] = "vorrel.show";
inline constexpr char MENU_MONITOR[] = "vorrel.monitor";
inline constexpr char MENU_QUIT[] = "vorrel.quit";
inline constexpr char MENU_TEXT_SHOW[] = "显示主窗口  (Ctrl+Shift+V)";
inline constexpr char MENU_TEXT_PAUSE[] = "暂停监听剪贴板";
inline constexpr char MENU_TEXT_RESUME[] = "恢复监听剪贴板";
inline constexpr char MENU_TEXT_QUIT[] = "退出";

inline constexpr int TRAY_FRAMES = 8;
inline constexpr std::chrono::milliseconds TRAY_FRAME_STEP{110};

// The menu, with the capture item's text for `monitoring`.
std::vector<platform::TrayMenuItem> tray_menu(bool monitoring);

// Busy frame `k` (0 to 7) of the 32 x 32 tray icon: the glyph turned counter-clockwise
// by k x 45 degrees on the unchanged background. Frame 0 is the normal icon.
platform::TrayIcon tray_icon_frame(int k);
// Each pixel's grey level R x 0.299 + G x 0.587 + B x 0.114 (single precision,
// truncated) in R, G and B; alpha unchanged.
platform::TrayIcon grey_icon(platform::TrayIcon icon);
// The normal icon greyed, shown while capture is paused.
platform::TrayIcon paused_tray_icon();

// What tray_thread shows now.
struct TrayLoopState {
  bool shown_monitoring = false;
  int frame_index = 0;
  bool animating = false;
  MonoClock::time_point last_frame_time{};
};

// One turn of the tray loop after the tray's events were handled: follows the capture
// state and steps the busy animation. Gives how long the loop may wait for events
// before the next turn: until the next frame is due while animating, else without
// limit (a change of the state wakes the tray).
std::optional<std::chrono::milliseconds> tray_step(TrayLoopState& st, platform::Tray& tray, const SharedState& shared,
                                                   MonoClock::time_point now);

// Thread body: builds the tray and runs its loop until `stop` (the program never
// stops it). Each chosen item's id goes on `menu_events`. When the tray cannot be
// made the thread logs why and ends; the program goes on without it. Idle, it sleeps
// in the tray's event wait: no polling.
void tray_thread(platform::Tray& tray, SharedState& shared, Sender<std::string> menu_events, std::stop_token stop = {});

// Where tray_thread takes its sender of chosen menu ids from: the App opens the channel
// (the receiver goes to its menu_event_thread) and empties the slot when it goes.
struct MenuEventChannel {
  Sender<std::string> tx;
};
MenuEventChannel& menu_event_channel();

// Thread body: acts on each chosen id until the channel closes (every sender gone) or
// `stop` is requested (the tray's menu may keep a sender to the end). `set_visible`
// shows the window at the cursor; `quit` asks the program to end (none: the process
// ends at once with exit code 0).
void menu_event_thread(Receiver<std::string> events, UiSender tx, GuiContext& gui,
                       std::function<void(bool)> set_visible, std::function<void()> quit = {},
                       std::stop_token stop = {});

}  // namespace vorrel
