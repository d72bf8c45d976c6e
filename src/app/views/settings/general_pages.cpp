// Pages "通用" and "快速执行任务". The zoom is the one value shown before a save.
#include <imgui_internal.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/state/app_state.h"
#include "app/views/settings/controls.h"
#include "app/views/settings/settings.h"
#include "ui/widgets/util.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

#ifdef _WIN32
constexpr const char* AUTOSTART_LABEL = "登录 Windows 后自动运行";
constexpr const char* AUTOSTART_HOVER = "写入当前用户的开机启动项（任务管理器「启动」页可见）；默认关闭";
#else
// The desktop's autostart folder: what a Linux desktop starts at login.
constexpr const char* AUTOSTART_LABEL = "登录桌面后自动运行";
constexpr const char* AUTOSTART_HOVER = "写入 ~/.config/autostart/Vorrel.desktop（登录桌面时启动）；默认关闭";
#endif

// ui_scale × 100 to the nearest integer; NaN gives 0, the int range saturates.
int zoom_percent(float ui_scale) {
  // NaN has to be caught here, because std::clamp passes it through and converting NaN to int is
  // undefined.
  if (std::isnan(ui_scale)) return 0;
  // Rounding matters because most percentages have no exact float: 1.15f lies slightly below 1.15,
  // so times 100 it is about 114.999998, which a plain cast would turn into 114 instead of 115.
  const double p = std::round(static_cast<double>(ui_scale) * 100.0);
  // The clamp comes before the cast, since converting a double outside the int range is undefined.
  return static_cast<int>(std::clamp(p, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

void search_engine_row(std::string& search_url) {
  const float w = ImGui::GetContentRegionAvail().x;
  const float line_x = ImGui::GetCursorPosX();
  const std::string_view current = search_engine_name(search_url);
  bool focus_url = false;
  combo_box("cfg-search-engine", 0, current, 90, {}, [&] {
    for (const SearchEngine& e : SEARCH_ENGINES) {
      // Picking an engine replaces the whole URL with its template. The custom entry below leaves
      // the URL as it is and only asks for the focus.
      if (combo_entry(e.name, current == e.name)) search_url = std::string(e.url_template);
    }
    if (combo_entry("自定义", current == "自定义")) focus_url = true;
  });
  // Where the row has no room for the field beside the list it goes under it.
  const float field_w = std::min(std::max(w - 80, 140.0f), w);
  beside(field_w, line_x, content_right());
  // SetKeyboardFocusHere acts on the next widget, so it has to stand directly before the URL
  // field. The flag carries the pick out of the combo's callback, which runs inside the open list.
  if (focus_url) ImGui::SetKeyboardFocusHere();
  text_field("cfg-search-url", 0, search_url, field_w, "https://example.com/search?q={content}");
}

}  // namespace

int settings_zoom_percent(float ui_scale) { return zoom_percent(ui_scale); }

void general_page(AppState& app, SettingsViewState& view) {
  section_heading("通用");
  Config& c = app.config;
  const GridRows grid = grid_rows({"历史上限", "界面缩放", "随系统启动", "任务库", "键盘导航", "任务结果", "搜索引擎"});
  ImGui::PushID("cfg-general");
  grid.row("历史上限");
  // The setting is a uint64_t and the drag field takes an int, so the value is capped before it is
  // narrowed. It is written back only when drag_int reports a change, so merely showing the page
  // does not alter a stored value outside 50 to 5000.
  int max_items = static_cast<int>(std::min<uint64_t>(c.max_items, INT_MAX));
  if (drag_int("cfg-max-items", max_items, 50, 5000, "%d")) c.max_items = static_cast<uint64_t>(max_items);

  grid.row("界面缩放");
  int percent = zoom_percent(c.ui_scale);
  if (drag_int("cfg-ui-scale", percent, 80, 200, "%d%%")) {
    // 125 % is stored as 1.25 and applied at once. The flag tells settings_window_frame to bring
    // back the saved zoom if the window gets closed without going through close_settings.
    c.ui_scale = static_cast<float>(percent) / 100.0f;
    set_gui_zoom(app, c.ui_scale);
    view.settings.zoom_previewed = true;
  }

  grid.row("随系统启动");
  check_box(AUTOSTART_LABEL, c.autostart, "cfg-autostart", AUTOSTART_HOVER);
  grid.row("任务库");
  check_box(
      "允许网站向本程序添加任务", c.web_install, "cfg-web-install",
      "勾选：注册 vorrel:// 链接（程序没运行时用它唤起）并开启本机接收服务——只监听 "
      "127.0.0.1:8996，仅官网与本机开发页面能提交；\n在官网任务库选中条目即可送来，每次添加都要在本程序里确认后才写入"
      "；默认开启");
  grid.row("键盘导航");
  check_box("启用键盘导航", c.kb_nav, "cfg-kb-nav",
            "勾选：热键 Ctrl+Shift+V 唤出窗口后，窗口保持不抢焦点（NOACTIVATE），\n↑↓ 选择、→ 展开详情（再按/← "
            "收起）、Enter 粘贴、Ctrl+数字 直贴第 N 条、Esc 关闭（输入法候选窗同款）；\n点击其它窗口或按下 Esc "
            "后即恢复正常键盘输入；默认开启");
  grid.row("任务结果");
  check_box(
      "显示任务执行结果（可直接粘贴）", c.show_task_result, "cfg-show-result",
      "勾选：任务完成后结果替换卡片内容，卡片即为结果、可直接粘贴；\n不勾选：卡片保留原剪贴板内容，改由卡片上的蓝色「"
      "粘贴任务结果」按钮粘贴结果。\n切换时全部历史记录一并切换（不只影响新记录）");
  grid.row("搜索引擎");
  search_engine_row(c.search_url);
  // This is only a hint: the URL stays as typed. The empty row label puts the text in the control
  // column, under the field.
  if (c.search_url.find("{content}") == std::string::npos) {
    grid.row("");
    weak_text("链接里需要 {content} 占位符，搜索时替换为条目内容", true);
  }
  ImGui::PopID();
}

void quick_run_page(AppState& app) {
  section_heading("快速执行任务");
  Config& c = app.config;
  const GridRows grid = grid_rows({"窗口时长", "自动粘贴"});
  ImGui::PushID("cfg-quick");
  grid.row("窗口时长");
  float t = std::isnan(c.quick_timeout) ? 0.0f : c.quick_timeout;
  ImGui::SetNextItemWidth(fit_width(200));
  if (ImGui::SliderFloat("##cfg-quick-timeout", &t, 0.0f, 5.0f, "%.1f 秒", ImGuiSliderFlags_AlwaysClamp)) {
    // The value snaps to half seconds: 1.3 doubles to 2.6, rounds to 3 and gives 1.5, while 1.2
    // gives 1.0.
    c.quick_timeout = std::clamp(std::round(t * 2.0f) / 2.0f, 0.0f, 5.0f);
  }
  // GetItemRectMin and GetItemRectMax describe the last item, so nothing may be drawn between the
  // slider and this line.
  const Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  char shown[32];
  // The text is formatted from the config and not from t, so the paint record holds the snapped
  // value even in the frame of the drag.
  std::snprintf(shown, sizeof shown, "%.1f 秒", static_cast<double>(c.quick_timeout));
  record_text(r, theme().text, shown);
  Painter::note_hit(r, "cfg-quick-timeout", 0);
  grid.row("");
  weak_text("剪贴板变化后该时长内按 Ctrl+Shift+C 弹出快速执行窗口；0 秒 = 立即弹出", true, true);
  grid.row("自动粘贴");
  check_box("任务完成后自动粘贴结果", c.quick_auto_paste, "cfg-quick-paste",
            "快速执行窗口发起的任务完成时，自动把结果粘贴回目标窗口；默认关闭（仅写回历史）");
  ImGui::PopID();
}

}  // namespace vorrel
