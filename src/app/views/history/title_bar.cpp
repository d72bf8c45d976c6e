/*
 * Draws the title bar of one frame, gathers clicks in a TitleBarActions and then carries them out.
 * Drawing starts from both ends: box, name and update notice push `x` to the right, the buttons
 * hang from the right edge, and the drag region gets what the balance group leaves between them. A
 * request to clear the whole history passes through a question that can stay open over many
 * frames, so it is applied only in the frame of the yes. The ticked set in the history view
 * decides whether the trash button deletes those entries or clears everything.
 */
#include "app/views/history/title_bar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/runs/dispatch.h"
#include "app/runs/update.h"
#include "app/state/app_state.h"
#include "app/state/window_drag.h"
#include "app/views/history/detail_panel.h"
#include "base/text.h"
#include "clip/capture.h"
#include "clip/clipboard.h"
#include "ui/widgets/dialog_keys.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/util.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

constexpr float BALANCE_TEXT = 12.5f;
constexpr float TITLE_TEXT = 15.0f;
constexpr float NOTICE_TEXT = 13.0f;
constexpr const char* CLIPBOARD_EMPTY = "剪贴板为空或内容不支持";

// The window back at its rectangle from before maximizing.
void restore_from_maximized(AppState& app) {
  // The flag is read before it is cleared, so a window that was not maximized stays where it is
  // and callers need not check first.
  const bool was = app.maximized;
  app.maximized = false;
  if (was && app.platform.window) app.platform.window->set_rect(app.restore_rect);
}

// The clear button deletes the selection or, with none, the whole history: when its
// meaning changes under the pointer (a delete just emptied the selection), the click
// that follows is the second of a double click meant for the old meaning. It counts
// again once the pointer has left the button. True while clicks are ignored.
bool clear_button_ignores_clicks(const Response& button, bool deletes_selection) {
  // Both values live in the current ImGui window's storage, so they last between frames. The
  // current meaning serves as the default, so the first frame is no change. Deleting three ticked
  // entries turns the meaning from 1 to 2: with the pointer still on the button that frame ignores
  // clicks and arms the flag, the following frames stay armed without a change, and the first
  // frame with the pointer elsewhere disarms it.
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID meaning_id = widget_id("title-clear-meaning"), armed_id = widget_id("title-clear-armed");
  const int meaning = deletes_selection ? 1 : 2;
  const bool changed = st->GetInt(meaning_id, meaning) != meaning;
  st->SetInt(meaning_id, meaning);
  const bool under_pointer = button.rect.contains(ImGui::GetIO().MousePos);
  const bool ignoring = under_pointer && (changed || st->GetBool(armed_id));
  st->SetBool(armed_id, ignoring);
  return ignoring;
}

// After a delete the list reads anew and keeps its place: the first entry that
// changed is one that went, not one to show.
void reload_list_in_place(AppState& app, int64_t limit) {
  HistoryView& h = app.history;
  reload_history(h, *app.shared, limit);
  h.scroll_to_item.reset();
  if (h.reading()) h.keep_place_read = h.asked;
}

// Clearing the whole history asks first; deleting a selection does not (what goes
// was ticked one by one). The answer becomes this frame's request.
void clear_question(AppState& app, TitleBarActions& act) {
  HistoryView& h = app.history;
  if (act.clear_history && h.selected_ids.empty()) {
    act.clear_history = false;
    // Set only when the question was not open yet, and handed out once by the exchange below, so a
    // second request does not open it again.
    if (!h.clear_question) h.clear_question_opening = true;
    h.clear_question = true;
  }
  if (!h.clear_question) return;
  const DialogAnswer a =
      question_dialog({.window_title = "清空历史",
                       .title = "清空历史",
                       .text = "清空全部历史记录？置顶项与进行中任务的条目保留，其余删除后不能恢复。",
                       .yes_label = "清空",
                       .opening = std::exchange(h.clear_question_opening, false)});
  // A selection made while the question waited is not what it asked about.
  if (a == DialogAnswer::Yes && h.selected_ids.empty()) act.clear_history = true;
  // Each answer closes the question, also a yes dropped because of a new selection; None leaves it
  // for the next frame.
  if (a != DialogAnswer::None) h.clear_question = false;
}

}  // namespace

// Clear button, four more buttons and 8 points of margin, counted back from the right edge: left
// 300, right 800 and a clear width of 40 give 592. In a narrow bar, as with right 480, the result
// stays at left + 8 = 308, so the group does not cover the name.
float title_right_group_start(float left, float right, float clear_width) {
  return std::max(right - (clear_width + TITLE_RIGHT_BUTTONS_WIDTH + 8), left + 8);
}

// The 28 is the refresh button, the 4 the gap behind it and the 8 the least distance from `left`:
// a group at 592 and left at 300 leave 252.
float balance_label_room(float right_group, float left) { return std::max(right_group - left - 28 - 4 - 8, 0.0f); }

// The 32 is button plus gap. A label of exactly the room found above, 252, starts at 592 - 284 =
// 308, which is left + 8, so a label that fits does not reach into the right group.
float balance_group_start(float right_group, float left, float label_width) {
  return std::max(right_group - (label_width + 32), left + 8);
}

// Both possible next groups start at left + 8 or later, so at least 6 points stay for dragging.
float drag_region_width(float left, float next_group) { return std::max(next_group - 2 - left, 0.0f); }

std::vector<int64_t> collect_selected_ids(const std::set<int64_t>& ids) { return {ids.begin(), ids.end()}; }

// The set joins the two sources, so an entry that is running and also open in the conversation is
// counted once in the toast after clearing.
std::vector<int64_t> in_use_item_ids(const AppState& app) {
  std::set<int64_t> ids = entries_where(app.entries, [](const EntryState& e) {
    return e.running_item || e.live_session || e.chat_busy || e.pending_permission_item;
  });
  if (app.history.chat_item) ids.insert(*app.history.chat_item);
  return collect_selected_ids(ids);
}

std::string clipboard_hover_text(platform::Clipboard& clipboard) {
  auto text = clipboard_preview_text(clipboard);
  if (!text) return CLIPBOARD_EMPTY;
  return truncate_chars(*text, HOVER_PREVIEW_CHARS);
}

void title_bar(AppState& app, TitleBarActions& act) {
  const ThemeColors& th = theme();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowSize().x;
  const float h = TITLE_BAR_ROW_HEIGHT, cy = origin.y + h / 2;
  Painter p = Painter::current();
  float x = origin.x + TITLE_BAR_LEAD;
  auto at = [&](float px) { ImGui::SetCursorScreenPos({px, origin.y}); };

  // 1. Clear-selection box.
  if (!app.history.selected_ids.empty()) {
    Rect cell{{x, origin.y}, {x + 18, origin.y + h}};
    Response r = sense_rect(cell, widget_id("title-unselect"), "title-unselect");
    const ImVec2 c = cell.center();
    paint_check_box(p, {{c.x - 6, c.y - 6}, {c.x + 6, c.y + 6}}, true, r.hovered, th.text_field_bg, th.hyperlink,
                    th.window_border);
    tooltip(r.hovered, "取消全部勾选");
    if (r.clicked) app.history.selected_ids.clear();
    x += 18 + TITLE_BAR_GAP;
  }

  // 2. Name.
  const ImVec2 ts = text_size(TITLE_TEXT, MAIN_WINDOW_TITLE);
  p.text({x, cy - ts.y / 2}, TITLE_TEXT, th.text, MAIN_WINDOW_TITLE);
  x += ts.x + TITLE_BAR_GAP;

  // 3. Update notice.
  if (const auto& notice = app.update_notice) {
    const std::string label = "新版 v" + notice->version;
    const ImVec2 ls = text_size(NOTICE_TEXT, label);
    Rect r{{x + 4, cy - ls.y / 2 - 3}, {x + 4 + ls.x + 12, cy + ls.y / 2 + 3}};
    Response resp = sense_rect(r, widget_id("title-update"), "title-update");
    p.rect_filled(r, resp.hovered ? th.hovered_fill : th.button_fill, 4);
    p.text({r.min.x + 6, cy - ls.y / 2}, NOTICE_TEXT, th.hyperlink, label);
    tooltip(resp.hovered, notice->notes.empty() ? std::string("点击下载新版本") : "点击下载新版本\n" + notice->notes);
    if (resp.clicked) act.download_update = true;
    x = r.max.x + TITLE_BAR_GAP;
  }

  // Widths of the middle.
  const float left = x;
  // Empty means nothing is ticked. It sets the button's width, hint and meaning, and it is needed
  // before the button is drawn because the groups to its left are placed from that width.
  std::optional<int64_t> count;
  if (!app.history.selected_ids.empty()) count = static_cast<int64_t>(app.history.selected_ids.size());
  const float clear_w = icon_label_button_width(40, h, count);
  const float group = title_right_group_start(left, right, clear_w);
  // The hook is told the room first and may answer with no label; then `balance_at` stays at the
  // right group and the drag region reaches up to it.
  std::optional<BalanceLabel> balance;
  if (app.panel.hooks.balance_title_view) balance = app.panel.hooks.balance_title_view(balance_label_room(group, left));
  float balance_at = group;
  float label_w = 0;
  if (balance) {
    label_w = text_size(BALANCE_TEXT, balance->label).x;
    balance_at = balance_group_start(group, left, label_w);
  }

  // 4. Drag region.
  {
    const float w = drag_region_width(left, balance_at);
    Rect region{{left, origin.y}, {left + w, origin.y + h}};
    const DragRegion drag = drag_region(region, "title-drag");
    if (drag.started) {
      // Read before restore_from_maximized, which clears the flag.
      const bool was_maximized = app.maximized && app.platform.window;
      // Where the window was when the button went down: a restore moves it.
      const std::optional<platform::Rect> at_press = app.platform.window ? app.platform.window->rect() : std::nullopt;
      restore_from_maximized(app);
      begin_window_drag(app, at_press);
      // The restored rectangle is where the window is now, whether or not the window
      // system has reported it yet.
      if (was_maximized && app.panel.window_drag.dragging)
        app.panel.window_drag.corner = {app.restore_rect.left, app.restore_rect.top};
    }
    if (drag.double_clicked && app.panel.hooks.toggle_maximize) app.panel.hooks.toggle_maximize();
  }
  continue_window_drag(app);

  // 5. Balance group.
  if (balance) {
    at(balance_at);
    Response r = icon_button(Icon::Refresh, 28, h, "刷新余额");
    if (r.clicked) act.refresh_balances = true;
    const float lx = balance_at + 28 + 4;
    const ImVec2 bs = text_size(BALANCE_TEXT, balance->label);
    Rect lr{{lx, cy - bs.y / 2}, {lx + label_w, cy + bs.y / 2}};
    p.text(lr.min, BALANCE_TEXT, th.text, balance->label);
    tooltip(hover_rect(lr, widget_id("title-balance")), balance->tooltip);
  }

  // 6. Clear or delete.
  at(group);
  Response clear = icon_label_button(
      "title-clear", Icon::Trash, 40, h, count,
      count ? "删除所选（置顶项与进行中任务保留）" : "清空历史（置顶项与进行中任务的条目保留）", th.panel_fill);
  // Called in frames without a click too, since it has to see when the meaning changes and when
  // the pointer leaves.
  const bool ignored = clear_button_ignores_clicks(clear, count.has_value());
  if (clear.clicked && !ignored) act.clear_history = true;

  // 7. Run on the clipboard.
  float rx = group + clear_w;
  at(rx);
  std::optional<std::string> preview;
  // The pointer is tested before the button is drawn, so the clipboard is read for the preview
  // only while the pointer is over it.
  if (ImGui::IsMouseHoveringRect({rx, origin.y}, {rx + 40, origin.y + h}) && app.platform.clipboard)
    preview = clipboard_hover_text(*app.platform.clipboard);
  Response run = preview_icon_button("title-run", 0, Icon::AiGlyph, 40, h, "对当前剪贴板运行 AI 任务", preview,
                                     PreviewStyle::Accent, th.panel_fill);
  if (run.clicked) {
    // Emptied first, so a clipboard that cannot be read leaves no target from an earlier click.
    // The target then stays in the panel state for the frames in which the menu is open.
    app.panel.clipboard_target.reset();
    if (app.platform.clipboard) app.panel.clipboard_target = clipboard_as_item(*app.platform.clipboard);
    toggle_task_popup(run);
  }
  TaskMenuChoice choice = task_popup(app.saved_config.tasks, run, app.panel.clipboard_target, false);
  if (auto* chosen = std::get_if<task_menu_choice::Run>(&choice)) act.run_on_clipboard = chosen->task;

  // 8. Detail-panel toggle.
  at(rx + 40);
  Response side = icon_button(Icon::SidePanel, 40, h, app.history.detail_open ? "收起详情面板" : "展开详情面板");
  if (side.clicked) {
    if (app.history.detail_open) {
      app.history.detail_open = false;
      close_detail(app);
    } else {
      app.history.detail_open = true;
      if (!app.history.detail_item && !app.history.empty()) app.history.detail_item = app.history.ids.front();
    }
    if (app.panel.hooks.resize_for_detail_panel) app.panel.hooks.resize_for_detail_panel();
  }

  // 9. Maximize.
  at(rx + 80);
  if (icon_button(Icon::Maximize, 40, h, "最大化 / 还原").clicked && app.panel.hooks.toggle_maximize)
    app.panel.hooks.toggle_maximize();

  // 10. Close to the tray.
  at(rx + 120);
  if (close_icon_button(Icon::Close, 40, h, "关闭（最小化到托盘）").clicked) {
    restore_from_maximized(app);
    app.set_window_visible(false);
  }
  // The widgets above moved the cursor. One blank item over the whole row gives the layout its
  // height, and what follows starts below it.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({std::max(right - origin.x, 0.0f), h});
}

// Deleting comes before the clipboard run, so an entry stored for the run is not swept away by a
// clear in the same call.
void apply_title_bar_actions(AppState& app, const TitleBarActions& act) {
  // A.
  if (act.download_update && app.platform.shell)
    open_url(*app.platform.shell, std::string(UPDATE_BASE_URL) + "/vorrel-pro.exe");

  // B.
  if (act.clear_history) {
    const std::vector<int64_t> kept = in_use_item_ids(app);
    const int64_t k = static_cast<int64_t>(kept.size());
    const int64_t limit = max_items_value(app.saved_config.max_items);
    if (!app.history.selected_ids.empty()) {
      const std::vector<int64_t> ids = collect_selected_ids(app.history.selected_ids);
      int64_t n = 0;
      {
        auto db = app.shared->db.lock();
        n = db->delete_items(ids, kept).value_or(0);
      }
      // Ticked entries that were not deleted: 5 ticked and 3 deleted make 2.
      const int64_t skipped = std::max<int64_t>(static_cast<int64_t>(ids.size()) - n, 0);
      app.history.selected_ids.clear();
      reload_list_in_place(app, limit);
      if (app.panel.hooks.prune_item_state) app.panel.hooks.prune_item_state();
      set_toast(app, skipped > 0 ? "已删除所选 " + std::to_string(n) + " 条（" + std::to_string(skipped) +
                                       " 条置顶项或进行中任务已保留）"
                                 : "已删除所选 " + std::to_string(n) + " 条");
    } else {
      int64_t n = 0;
      {
        auto db = app.shared->db.lock();
        n = db->clear_history(kept).value_or(0);
      }
      reload_list_in_place(app, limit);
      if (app.panel.hooks.prune_item_state) app.panel.hooks.prune_item_state();
      set_toast(app, k > 0 ? "已清空 " + std::to_string(n) + " 条历史（置顶项与 " + std::to_string(k) +
                                 " 个进行中任务的条目保留）"
                           : "已清空 " + std::to_string(n) + " 条历史（置顶项保留）");
    }
  }

  // C.
  if (act.run_on_clipboard) {
    std::optional<ClipItem> stored;
    if (app.platform.clipboard) {
      if (auto content = read_clipboard(*app.platform.clipboard)) {
        SharedState& sh = *app.shared;
        stored = store_clip({sh.db, sh.max_items, sh.history_changed}, *content);
      }
    }
    if (stored && stored->id == 0) stored.reset();  // stored, but not found again
    if (!stored) {
      set_toast_text(app, CLIPBOARD_EMPTY);
    } else if (!task_applies_to(*act.run_on_clipboard, *stored)) {
      // The menu was opened with the clipboard of the earlier click, but the content was read anew
      // here, so it can have changed to a kind the task does not take.
      set_toast(app, "当前剪贴板内容与任务「" + act.run_on_clipboard->name + "」类型不匹配");
    } else if (app.panel.hooks.run_task) {
      app.panel.hooks.run_task(*act.run_on_clipboard, *stored);
    } else {
      run_task(app, *act.run_on_clipboard, *stored);
    }
  }

  // D.
  if (act.refresh_balances && app.panel.hooks.refresh_all_balances) app.panel.hooks.refresh_all_balances();
}

// The question stands between drawing and applying because it can both take a request back and
// make one. `act` is new in each frame, so a request is not carried out twice.
void title_bar_actions(AppState& app) {
  TitleBarActions act;
  title_bar(app, act);
  clear_question(app, act);
  apply_title_bar_actions(app, act);
}

}  // namespace vorrel
