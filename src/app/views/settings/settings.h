#pragma once
// The settings window: a fixed window over the history view with its own title bar
// ("保存", "关闭"), a list of five pages and the page on show. The pages edit the
// working copy (App.config); "保存" writes and applies it in one fixed sequence. The
// one effect before a save is the interface zoom, shown at once and taken back when
// the window closes without a save, whichever way it closes. UI thread only.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

#include "app/views/settings/settings_state.h"

namespace vorrel {

struct AppState;
struct FrameInput;
struct FrameRequests;

enum class SettingsSection : uint8_t { ModelApi, Agent, LocalCli, General, QuickRun };
inline constexpr std::array<std::string_view, 5> SETTINGS_SECTION_LABELS = {"大模型 API", "内嵌 Agent", "本地 CLI",
                                                                            "通用", "快速执行任务"};

inline constexpr float SETTINGS_MAX_WIDTH = 580;
inline constexpr float SETTINGS_MAX_HEIGHT = 589;
inline constexpr float SETTINGS_TITLE_HEIGHT = 36;
inline constexpr const char* SETTINGS_WINDOW_ID = "设置";
inline constexpr float SETTINGS_LIST_ENTRY_HEIGHT = 28;

// What the window asks for in one frame; cleared before it is drawn and carried out
// after, in the order of the fields.
struct SettingsRequests {
  std::optional<size_t> delete_config_index;
  bool add_config_clicked = false;
  std::optional<ModelConfig> balance_request;
  bool settings_save_clicked = false;
  bool settings_close_clicked = false;
};

struct SettingsSize {
  float width = 0;
  float height = 0;
};
// The window's size for a main window content area of `width` × `height` points.
SettingsSize settings_window_size(float width, float height);

// One frame of the settings window (while App.history.settings_open), its requests
// carried out after it; while it is closed, a zoom still previewed goes back to the
// saved one.
// Asks for the frames that keep a job's spinner turning.
void settings_window_frame(AppState& app, SettingsViewState& view, float screen_width, float screen_height,
                           FrameRequests& out);
// Draws the window for one frame; true when its close button was pressed.
bool show_settings_window(AppState& app, SettingsViewState& view, const SettingsSize& size, SettingsRequests& req);
// Carries out the requests in their order.
void apply_settings_requests(AppState& app, SettingsViewState& view, SettingsRequests& req);

// The save sequence; on a failed write of config.json nothing changes and the toast
// says why.
void save_settings(AppState& app, SettingsViewState& view);
// Puts the saved zoom back and closes the window; the working copy is left as it is.
void close_settings(AppState& app, SettingsViewState& view);

// "界面缩放" in percent: ui_scale × 100 to the nearest integer (NaN: 0, saturating).
int settings_zoom_percent(float ui_scale);
// Sets the interface zoom (1.0 = 100 %) for the whole window at once.
void set_gui_zoom(AppState& app, float ui_scale);

// "配置 {n}": the smallest n from the count + 1 up that no configuration is named.
std::string next_config_name(const std::vector<ModelConfig>& models);
void add_model_config(AppState& app);
// Removes the configuration; the index-keyed card state goes (its keys moved).
void delete_model_config(AppState& app, SettingsViewState& view, size_t index);

// The pages (page contents).
void draw_settings_section(AppState& app, SettingsViewState& view, size_t section, SettingsRequests& req);
void model_api_page(AppState& app, SettingsViewState& view, SettingsRequests& req);
void agent_page(AppState& app);
void local_cli_page(AppState& app);
void general_page(AppState& app, SettingsViewState& view);
void quick_run_page(AppState& app);

}  // namespace vorrel
