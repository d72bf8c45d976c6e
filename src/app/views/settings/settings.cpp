/*
 * Draws the settings window and carries out what its controls ask for. While the window is open,
 * settings_window_frame draws the title bar, the page list and the selected page. The pages edit
 * app.config in place and note larger actions in a SettingsRequests, which apply_settings_requests
 * works off once drawing is over. app.saved_config holds the last saved state: saving copies the
 * edited values into it, closing compares against it and takes the zoom from it. Deleting a model
 * also clears the job and result maps, which are keyed by card position.
 */
#include "app/views/settings/settings.h"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/model/startup.h"
#include "app/runs/balance.h"
#include "app/runs/results.h"
#include "app/state/app_state.h"
#include "app/views/settings/controls.h"
#include "ui/widgets/dialog_keys.h"
#include "ui/widgets/fixed_window.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

constexpr float PAGE_LABEL_TEXT = 14.0f;
constexpr float TITLE_TEXT = 15.0f;
// The body's margin inside the window's frame.
constexpr float BODY_MARGIN = 8;

// The title bar: the title, "保存" and the close button; gives whether it was closed.
void settings_title_bar(SettingsRequests& req) {
  const ImVec2 wp = ImGui::GetWindowPos();
  const float w = ImGui::GetWindowWidth();
  const Rect bar{wp, {wp.x + w, wp.y + SETTINGS_TITLE_HEIGHT}};
  Painter p = Painter::current();
  const float rounding = ImGui::GetStyle().WindowRounding;
  p.rect_filled(bar, theme().extreme_bg, rounding, ImDrawFlags_RoundCornersTop);

  // Right to left: the close button, 4 points, then "保存".
  ImGui::SetCursorScreenPos({bar.max.x - 40, bar.min.y});
  if (dialog_close_button(Icon::Close, 40, SETTINGS_TITLE_HEIGHT, rounding, ImDrawFlags_RoundCornersTopRight, "关闭")
          .clicked)
    req.settings_close_clicked = true;
  // Counts the points taken from the right edge. With a bar of 600 and a save button of 40 it
  // grows to 44 + 40 + 6 = 90, which leaves the title 600 - 14 - 90 - 8 = 488.
  float used = 40 + 4;
  const ImGuiStyle& st = ImGui::GetStyle();
  // The button is placed by its left edge, so its width has to be worked out before it is drawn.
  const float save_w = text_size(BODY_TEXT, "保存").x + 2 * st.FramePadding.x;
  ImGui::SetCursorScreenPos({bar.max.x - used - save_w, bar.center().y - ImGui::GetFrameHeight() / 2});
  if (push_button("保存", "settings-save")) req.settings_save_clicked = true;
  used += save_w + 6;

  const std::string title = fit_text(TITLE_TEXT, "设置", std::max(bar.width() - 14 - used - 8, 0.0f));
  const ImVec2 ts = text_size(TITLE_TEXT, title);
  p.text({bar.min.x + 14, bar.center().y - ts.y / 2}, TITLE_TEXT, theme().text, title);
  p.line({bar.min.x, bar.max.y - 0.5f}, {bar.max.x, bar.max.y - 0.5f}, theme().window_border, 1);
}

// The selection colour of the theme: the list's accent.
Color selection_color() { return theme().hyperlink; }

void page_list(SettingsViewState& view, Rect list) {
  Painter p = Painter::current();
  p.rect_filled(list, theme().faint_bg, 4);
  const float inset_x = 6, inset_y = 4;
  // Every entry is sensed before any is painted: a click changes the selection for
  // the whole list in this frame (the next frame may be a while away).
  std::array<Response, SETTINGS_SECTION_LABELS.size()> resp;
  std::array<Rect, SETTINGS_SECTION_LABELS.size()> rects;
  float y = list.min.y + inset_y;
  for (size_t i = 0; i < SETTINGS_SECTION_LABELS.size(); ++i) {
    rects[i] = {{list.min.x + inset_x, y}, {list.max.x - inset_x, y + SETTINGS_LIST_ENTRY_HEIGHT}};
    ImGui::SetCursorScreenPos(rects[i].min);
    ImGui::PushID(static_cast<int>(i));
    // The index is pushed as an ID around this call because all entries use the same string;
    // without it they would share one ImGui ID.
    resp[i] = sense_rect(rects[i], ImGui::GetID("settings-page"), "settings-page", static_cast<int64_t>(i));
    ImGui::PopID();
    if (resp[i].clicked) view.settings.section = i;
    y += SETTINGS_LIST_ENTRY_HEIGHT + 2;
  }
  // Clamped for display only, so a section beyond the labels shows the last page and the stored
  // value stays untouched.
  const size_t shown = std::min(view.settings.section, SETTINGS_SECTION_LABELS.size() - 1);
  for (size_t i = 0; i < SETTINGS_SECTION_LABELS.size(); ++i) {
    const Rect& entry = rects[i];
    const bool selected = shown == i;
    if (selected) {
      p.rect_filled(entry, color_over(scale_color(selection_color(), 0.07f), theme().faint_bg), 3);
      p.rect_filled({entry.min, {entry.min.x + 2, entry.max.y}}, selection_color());
    } else if (resp[i].hovered) {
      p.rect_filled(entry, theme().hovered_fill, 3);
    }
    const std::string_view label = SETTINGS_SECTION_LABELS[i];
    const ImVec2 ts = text_size(PAGE_LABEL_TEXT, label);
    p.text({entry.min.x + 10, entry.center().y - ts.y / 2}, PAGE_LABEL_TEXT,
           selected ? theme().strong_text : theme().text, label);
  }
}

void draw_settings_window(AppState& app, SettingsViewState& view, float height, SettingsRequests& req) {
  settings_title_bar(req);
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 wp = ImGui::GetWindowPos();
  const float w = ImGui::GetWindowWidth();
  const float body_top = wp.y + SETTINGS_TITLE_HEIGHT + st.ItemSpacing.y;
  const float body_h = std::max(height - SETTINGS_TITLE_HEIGHT - st.ItemSpacing.y - BODY_MARGIN, 160.0f);
  const float body_left = wp.x + BODY_MARGIN, body_w = w - 2 * BODY_MARGIN;
  // The list takes 40 % of a narrow body and stops at 104 points: a body of 200 gives 80, and from
  // 260 on the width no longer grows.
  const float list_w = std::min(0.4f * body_w, 104.0f);
  const Rect list{{body_left, body_top}, {body_left + list_w, body_top + body_h}};
  page_list(view, list);
  Painter p = Painter::current();
  const float rule_x = list.max.x + st.ItemSpacing.x / 2;
  p.line({rule_x, body_top}, {rule_x, body_top + body_h}, theme().window_border, 1);

  // Read after page_list has run, so a click on an entry already shows its page in this frame.
  const size_t page = std::min(view.settings.section, SETTINGS_SECTION_LABELS.size() - 1);
  const float host_left = list.max.x + st.ItemSpacing.x;
  ImGui::SetCursorScreenPos({host_left, body_top});
  // BeginChild reads the padding when it opens the child, so the style is pushed just before it
  // and popped right after.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  // Each page keeps its own scroll position.
  const ImGuiID host_id = ImGui::GetID(fmt::format("settings-detail/{}", page).c_str());
  ImGui::BeginChild(host_id, {body_left + body_w - host_left, body_h}, false);
  ImGui::PopStyleVar();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {st.ItemSpacing.x, 8});
  // Room for the scroll bar at the right, so that nothing runs under it.
  ImGui::PushItemWidth(-1);
  ImGui::BeginGroup();
  ImGui::Dummy({0, 6 - 8});
  ImGui::Indent(2);
  draw_settings_section(app, view, page, req);
  ImGui::Unindent(2);
  ImGui::Dummy({0, 4});
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

}  // namespace

SettingsSize settings_window_size(float width, float height) {
  SettingsSize s;
  s.width = std::min(width - 32, SETTINGS_MAX_WIDTH);
  // A screen height of 600 leaves 600 - 126 = 474, of which 90 % is 426.6, less 12 is 414.6,
  // unless SETTINGS_MAX_HEIGHT is lower. On a very low screen the inner floor of 240 takes over
  // and gives 216 - 12 = 204.
  s.height = std::max(std::min(SETTINGS_MAX_HEIGHT, 0.9f * std::max(height - 44 - 50 - 32, 240.0f)) - 12, 200.0f);
  return s;
}

// Changes only what is on the screen and leaves the config alone, which lets the general page
// preview a zoom and the closing paths take it back.
void set_gui_zoom(AppState& app, float ui_scale) {
  app.fonts.set_pixels_per_point(app.content_scale * zoom_from_ui_scale(ui_scale));
  if (app.ctx) app.ctx->request_repaint();
}

bool show_settings_window(AppState& app, SettingsViewState& view, const SettingsSize& size, SettingsRequests& req) {
  FixedWindowLayout layout;
  layout.title = SETTINGS_WINDOW_ID;
  layout.size = {size.width, size.height};
  // The window counts as opening unless it was also drawn in the frame before: a drawn_frame of 41
  // in frame 42 is a continuation. The -1 set on closing makes the sum 0, which matches no running
  // frame, so reopening in the very next frame is noticed too.
  const bool opening = view.settings.drawn_frame + 1 != ImGui::GetFrameCount();
  view.settings.drawn_frame = ImGui::GetFrameCount();
  if (opening) request_field_focus(SETTINGS_WINDOW_ID);
  if (begin_fixed_window(layout)) {
    if (dialog_keys().escape) req.settings_close_clicked = true;
    draw_settings_window(app, view, size.height, req);
  }
  // Called even when begin_fixed_window returned false.
  end_fixed_window();
  return req.settings_close_clicked;
}

void settings_window_frame(AppState& app, SettingsViewState& view, float screen_width, float screen_height,
                           FrameRequests& out) {
  if (!app.history.settings_open) {
    view.settings.drawn_frame = -1;
    // Closed some other way (the bottom bar, the tasks window): the preview goes too.
    if (view.settings.zoom_previewed) {
      view.settings.zoom_previewed = false;
      set_gui_zoom(app, app.saved_config.ui_scale);
    }
    return;
  }
  // Starts empty in each frame, so a click is acted on once.
  SettingsRequests req;
  show_settings_window(app, view, settings_window_size(screen_width, screen_height), req);
  apply_settings_requests(app, view, req);
  if (!app.history.settings_open) view.settings.drawn_frame = -1;  // the next drawing opens it
  // No input arrives while a job runs, so the busy spinner needs frames requested on a timer. This
  // stops by itself when both maps are empty.
  if (!view.model_list_fetching.empty() || !view.config_tests_running.empty())
    out.repaint_in(std::chrono::milliseconds(SPINNER_FRAME_MS));
  // The toast tells how a save went: it stays above the window.
  if (ImGuiWindow* toast = ImGui::FindWindowByName("toast")) ImGui::BringWindowToDisplayFront(toast);
}

// The order matters when several requests meet in one frame. Saving runs before closing, so after
// a successful save close_settings finds both configs equal and does not announce dropped changes.
// The deletion runs before the addition, so its index still means the card that was clicked.
void apply_settings_requests(AppState& app, SettingsViewState& view, SettingsRequests& req) {
  if (req.delete_config_index) delete_model_config(app, view, *req.delete_config_index);
  if (req.add_config_clicked) add_model_config(app);
  if (req.balance_request) start_balance_query(app, *req.balance_request, std::chrono::seconds(0));
  if (req.settings_save_clicked) save_settings(app, view);
  if (req.settings_close_clicked) close_settings(app, view);
}

// Either early return leaves saved_config and settings_open as they are, so the window stays open
// with the edits and the user can try again.
void save_settings(AppState& app, SettingsViewState& view) {
  platform::Platform& plat = app.platform;
  // 1. The file first: when it cannot be written nothing else changes.
  if (!plat.secret) return set_toast(app, "保存失败: 没有密钥服务");
  if (auto r = save_config(app.config, *plat.secret); !r) {
    return set_toast(app, "保存失败: " + r.error().full_text());
  }
  // 2. The history follows a change of how results show.
  int64_t switched = 0;
  // Must run before saved_config is overwritten below, since afterwards the two values would
  // always agree. The database lock is released at the end of this block, before reload_list is
  // called.
  if (app.saved_config.show_task_result != app.config.show_task_result) {
    auto db = app.shared->db.lock();
    switched = db->set_show_task_result(app.config.show_task_result).value_or(0);  // a failure counts as none
  }
  // 3-4.
  app.saved_config = app.config;
  const Config& c = app.saved_config;
  apply_config_to_shared(*app.shared, c);
  // 5.
  if (!c.kb_nav) app.history.kb_selection.reset();
  // 6.
  apply_theme(c.dark_theme);
  // 7.
  if (plat.window) plat.window->set_accepts_focus(!(c.no_activate && !app.wants_focus), false);
  // 8. The zoom already shows the value saved.
  view.settings.zoom_previewed = false;
  app.history.settings_open = false;
  // 9.
  std::string message = "设置已保存";
  // The list is reloaded only if records were really switched; the count also goes into the toast.
  if (switched > 0) {
    reload_list(app);
    message = fmt::format("设置已保存，已切换 {} 条历史记录", switched);
  }
  // 10-11. Each desktop registration says which one failed.
  if (plat.integration) {
    if (auto r = sync_autostart(*plat.integration, c.autostart); !r) {
      message = fmt::format("{}，但自启项同步失败: {}", message, r.error().full_text());
    } else if (auto u = sync_url_scheme(*plat.integration, c.web_install); !u) {
      message = fmt::format("{}，但协议注册同步失败: {}", message, u.error().full_text());
    }
  }
  set_toast(app, std::move(message));
}

void close_settings(AppState& app, SettingsViewState& view) {
  // Closing drops what was not saved, but says so.
  if (app.config != app.saved_config) set_toast(app, "设置未保存：本次修改已放弃");
  // Restores the saved zoom whether or not one was previewed. With the flag cleared next,
  // settings_window_frame does not do it a second time.
  set_gui_zoom(app, app.saved_config.ui_scale);
  view.settings.zoom_previewed = false;
  app.history.settings_open = false;
}

std::string next_config_name(const std::vector<ModelConfig>& models) {
  // Starts at the count plus one and moves up past taken names: with 配置 1 and 配置 3 present it
  // tries 3, finds it used and returns 配置 4. A gap below the count is not filled. The loop ends
  // because the list is finite.
  size_t n = models.size() + 1;
  for (;;) {
    const std::string name = fmt::format("配置 {}", n);
    if (std::none_of(models.begin(), models.end(), [&](const ModelConfig& m) { return m.name == name; })) return name;
    ++n;
  }
}

void add_model_config(AppState& app) {
  ModelConfig m = default_model_config();
  m.name = next_config_name(app.config.models);
  app.config.models.push_back(std::move(m));
}

void delete_model_config(AppState& app, SettingsViewState& view, size_t index) {
  if (index >= app.config.models.size()) return;
  app.config.models.erase(app.config.models.begin() + static_cast<std::ptrdiff_t>(index));
  // Keyed by position: every card after it moved. Jobs in flight find no card and
  // their answers are dropped.
  view.model_lists.clear();
  // With the serials gone, take_answer refuses whatever the running workers still send. This also
  // drops the state of cards before the deleted one, which did not move.
  view.model_list_fetching.clear();
  view.config_test_results.clear();
  view.config_tests_running.clear();
}

void draw_settings_section(AppState& app, SettingsViewState& view, size_t section, SettingsRequests& req) {
  // The index is cast straight to the enum, so SETTINGS_SECTION_LABELS has to keep the order of
  // SettingsSection's values; otherwise a label would open another page. The clamp maps a section
  // that is too large to the last label.
  switch (static_cast<SettingsSection>(std::min<size_t>(section, SETTINGS_SECTION_LABELS.size() - 1))) {
    case SettingsSection::ModelApi:
      return model_api_page(app, view, req);
    case SettingsSection::Agent:
      return agent_page(app);
    case SettingsSection::LocalCli:
      return local_cli_page(app);
    case SettingsSection::General:
      return general_page(app, view);
    case SettingsSection::QuickRun:
      return quick_run_page(app);
  }
}

}  // namespace vorrel
