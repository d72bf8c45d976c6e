/*
 * Draws the strip under the history list and carries out its buttons' actions. bottom_panel paints
 * the background and hosts bottom_bar in a child window, and bottom_bar lays out the icon, search
 * field, counter and four buttons by screen position. A change of the search text asks for a new
 * history query through the shared state. The settings and task panels exclude each other, and
 * opening either one first renews the working configuration from the saved one or through the
 * hook.
 */
#include "app/views/history/bottom_bar.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "base/text.h"

namespace vorrel {

namespace {

// Edits in the working copy that were not saved are overwritten by the fallback, so this belongs
// to opening a panel, not to closing it.
void refresh_working_copy(HistoryServices& svc) {
  if (svc.refresh_working_config)
    svc.refresh_working_config();
  else
    svc.config = svc.saved_config;
}

// Closing leaves the working copy as it is; opening renews it and shuts the task panel.
void toggle_settings(HistoryView& view, HistoryServices& svc) {
  const bool opening = !view.settings_open;
  view.settings_open = opening;
  if (opening) {
    refresh_working_copy(svc);
    view.tasks_open = false;
  }
}

// Opening also clears the chosen task, whose name may no longer occur in the renewed copy.
void toggle_tasks(HistoryView& view, HistoryServices& svc) {
  const bool opening = !view.tasks_open;
  view.tasks_open = opening;
  if (opening) {
    refresh_working_copy(svc);
    view.settings_open = false;
    view.selected_task_name.reset();
  }
}

// The flag goes into both copies, so that a working copy saved later does not bring the former
// theme back. Other edits in the working copy stay.
void switch_theme(HistoryServices& svc) {
  const bool dark = !svc.saved_config.dark_theme;
  svc.saved_config.dark_theme = dark;
  svc.config.dark_theme = dark;
  (void)save_config(svc.saved_config, svc.secret);  // the theme still changes for this run
  use_theme_colors(dark);
  if (svc.apply_theme) svc.apply_theme(dark);
}

}  // namespace

// A search text of nothing but blanks counts as no search. With 3 matches of 120 entries the text
// is "3 / 120 条".
std::string history_counter_text(const HistoryView& view) {
  if (view.total_count <= 0) return "";
  if (!trim_unicode(view.search_text).empty())
    return std::to_string(view.matched_count) + " / " + std::to_string(view.total_count) + " 条";
  return std::to_string(view.total_count) + " 条";
}

// The 72 is the counter's slot and the 4 its gaps on both sides. For left 34 and right 600 the
// buttons start at 600 - 174 = 426 and the field is 426 - 34 - 76 = 316 wide. For right 200 the
// floor of left + 80 gives 114, which leaves a field of 4 and lets the buttons run past the right
// end.
BottomBarLayout bottom_bar_layout(float left, float right) {
  const float s = std::max(right - BOTTOM_BUTTONS_WIDTH, left + 80);
  return {s, std::max(s - left - 72 - 4, 0.0f)};
}

void bottom_panel(HistoryView& view, HistoryServices& svc) {
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  Painter p = Painter::current();
  p.rect_filled({pos, {pos.x + size.x, pos.y + size.y}}, theme().extreme_bg);
  p.line({pos.x, pos.y + 0.5f}, {pos.x + size.x, pos.y + 0.5f}, theme().window_border, 1);
  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::BeginChild("bottombar_row", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  bottom_bar(view, svc);
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void bottom_bar(HistoryView& view, HistoryServices& svc) {
  const ThemeColors& th = theme();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float bar_h = BOTTOM_BAR_HEIGHT;
  const float mid = origin.y + bar_h / 2;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth();
  // The spacing of 2 is part of BOTTOM_BUTTONS_WIDTH; a change here must be made there too.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {2, 0});
  Painter p = Painter::current();

  float x = origin.x + 14;
  paint_icon(p, {{x, mid - 9}, {x + 18, mid + 9}}, Icon::Search, th.weak_text, th.panel_fill);
  x += 18 + 2;

  // Search field.
  const BottomBarLayout lay = bottom_bar_layout(x, right);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {4, 2});
  // Read after the padding is pushed, since the frame height includes it and the field is centred
  // by it.
  const float field_h = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos({x, mid - field_h / 2});
  ImGui::SetNextItemWidth(lay.field_width);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, th.text_field_bg);
  bool changed = false;
  if (lay.field_width > 0) {
    observe_text(view.search_text);
    changed = ImGui::InputTextWithHint("##history_search", "搜索历史…", &view.search_text);
    // The clear button lies over the field's right end and must win the pointer.
    ImGui::SetItemAllowOverlap();
  }
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  const Rect field{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  Painter::note_hit(field, "search", 0);
  // Without a drawn field the last item is some other one, so its active state must not be taken
  // for the search field's.
  view.search_focused = lay.field_width > 0 && ImGui::IsItemActive();
  const int64_t limit = svc.shared.max_items.load();
  if (changed) request_history(view, svc.shared, limit);
  // The clear button edits the text outside the input, so `changed` does not cover it and it needs
  // its own query.
  if (search_clear_button("bottom-search", field, view.search_text)) request_history(view, svc.shared, limit);

  // Counter.
  const float counter_left = x + lay.field_width + 2;
  const std::string counter = history_counter_text(view);
  if (!counter.empty()) {
    ImVec2 ts = text_size(SMALL_TEXT, counter);
    // The counter ends at the slot's right side, so it grows to the left as its digits increase.
    p.text({counter_left + 72 - 2 - ts.x, mid - ts.y / 2}, SMALL_TEXT, th.weak_text, counter);
  }

  // Buttons.
  ImGui::SetCursorScreenPos({lay.buttons_left, origin.y});
  // Both states are read before the buttons act, so a click shows its new icon or tip from the
  // next frame.
  const bool dark = svc.saved_config.dark_theme;
  const bool monitoring = svc.shared.monitoring.load();
  if (icon_button(Icon::Settings, 42, bar_h, "设置").clicked) toggle_settings(view, svc);
  ImGui::SameLine();
  if (icon_button(Icon::TaskList, 42, bar_h, "AI 任务管理").clicked) toggle_tasks(view, svc);
  ImGui::SameLine();
  if (icon_button(Icon::Theme, 42, bar_h, dark ? "切换为浅色" : "切换为暗色").clicked) switch_theme(svc);
  ImGui::SameLine();
  if (icon_button(monitoring ? Icon::Eye : Icon::EyeOff, 42, bar_h,
                  monitoring ? "剪贴板监听中（点击暂停）" : "监听已暂停（点击恢复）")
          .clicked) {
    // The returned text tells the outcome; without a toast hook it is dropped and the switch still
    // takes place.
    std::string toast = toggle_monitoring(svc.shared, svc.saved_config, svc.config, svc.secret);
    if (svc.set_toast) svc.set_toast(std::move(toast));
  }
  ImGui::PopStyleVar();
}

}  // namespace vorrel
