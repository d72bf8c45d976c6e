/*
 * Runs one frame of the quick popup: it places the window on first use, looks up the entry of the
 * last item id, works out what can be done with it, draws three parts and then acts on the click.
 * The parts report clicks through a QuickChoice; apply_quick_choice carries it out last, because
 * it can hide or move the window that is being drawn. `quick_saved_rect` links the frames: while
 * it is empty the popup still has to be placed, and once set it holds the place to return to.
 */
#include "app/views/quick/quick_popup.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/runs/dispatch.h"
#include "app/state/app_state.h"
#include "app/state/window_drag.h"
#include "base/text.h"
#include "clip/capture.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/util.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

// What the user did in this frame.
struct QuickChoice {
  std::optional<AiTask> task;
  bool new_task = false;
  bool expand = false;
  // The address to open: the entry's link, or a search built from its text.
  std::optional<std::string> open;
};

// Setting `quick_saved_rect` is what ends the placing; a return before that leaves it empty, and
// the next frame tries again.
void place_popup(AppState& app) {
  app.panel.window_drag = {};
  platform::Window* win = app.platform.window;
  if (!win) return;
  // The show that brought the popup up placed the window: its rectangle is the one to
  // return to, whatever the window manager reports while it is still mapping it.
  std::optional<platform::Rect> rect;
  {
    std::lock_guard lk(app.shared->visibility_mu);
    rect = app.shared->shown_rect;
  }
  if (!rect) rect = win->rect();
  if (!rect) return;
  app.quick_saved_rect = *rect;
  // The screen is chosen by the middle of the old rectangle, not by the cursor: 100 to 900 across
  // and 100 to 700 down ask at (500, 400).
  auto work = win->work_area_at({(rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2});
  std::optional<platform::Point> cursor;
  if (app.platform.input) cursor = app.platform.input->cursor_position();
  const platform::Point at = quick_popup_position(cursor, work);
  // The window manager holds the window to its floor, which the popup is below.
  win->set_min_size(0, 0);
  win->set_rect({at.x, at.y, at.x + QUICK_POPUP_WIDTH, at.y + QUICK_POPUP_HEIGHT});
}

void fill(Rect r, Color c) { Painter::current().rect_filled(r, c); }

void quick_popup_titlebar(AppState& app, Rect bar, const std::optional<ClipItem>& entry,
                          const std::optional<std::string>& link, const std::optional<std::string>& search, bool tinted,
                          QuickChoice& choice) {
  const ThemeColors& th = theme();
  Painter p = Painter::current();
  fill(bar, th.extreme_bg);
  const float h = bar.height(), cy = bar.center().y;
  // One button of 40 points, or two when there is something to open. The drag region ends before
  // them, so a press on a button does not start a drag.
  const float reserved = (link || search) ? 80 : 40;
  const float title_w = std::max(bar.width() - reserved, 0.0f);
  Rect area{bar.min, {bar.min.x + title_w, bar.max.y}};
  if (title_w > 0 && drag_region(area, "quick-drag").started) begin_window_drag(app);
  float x = bar.min.x + 12;
  if (entry) {
    // Works only while the icons from Icon::Text on stand in the same order as the entry kinds.
    const Icon icon = static_cast<Icon>(static_cast<int>(Icon::Text) + static_cast<int>(entry->kind));
    paint_icon(p, {{x, cy - 9}, {x + 18, cy + 9}}, icon, th.text, th.extreme_bg);
    x += 24;
  }
  const ImVec2 ts = text_size(15, "快速执行");
  p.text({x, cy - ts.y / 2}, 15, th.text, "快速执行");

  float bx = bar.max.x - reserved;
  if (link || search) {
    ImGui::SetCursorScreenPos({bx, bar.min.y});
    const Icon icon = link ? Icon::OpenLink : Icon::Search;
    const std::string salt = link ? "quick_open_url" : "quick_web_search";
    const std::string hover = link ? std::string("打开链接")
                                   : "Web 搜索（" + std::string(search_engine_name(app.saved_config.search_url)) + "）";
    Response r = tinted ? tinted_icon_button(salt, 0, icon, 40, h, hover, th.hyperlink, th.extreme_bg)
                        : icon_button(icon, 40, h, hover);
    if (r.clicked)
      choice.open = link ? std::string(trim_unicode(*link)) : build_search_url(app.saved_config.search_url, *search);
    bx += 40;
  }
  ImGui::SetCursorScreenPos({bx, bar.min.y});
  if (icon_button(Icon::ExpandWindow, 40, h, "展开窗口（切换到历史记录）").clicked) choice.expand = true;
}

void quick_bottom(Rect bar, const std::optional<ClipItem>& entry, QuickChoice& choice) {
  const ThemeColors& th = theme();
  fill(bar, th.extreme_bg);
  if (!entry) return;
  const float w = std::max(bar.width() - 8 - 8, 0.0f);
  Rect r{{bar.min.x + 8, bar.min.y + 6}, {bar.min.x + 8 + w, bar.min.y + 6 + 26}};
  Response resp = sense_rect(r, widget_id("quick-new-task"), "quick-new-task");
  Painter p = Painter::current();
  p.rect_filled(r, resp.hovered ? th.hovered_fill : th.button_fill, 4);
  const ImVec2 ts = text_size(BODY_TEXT, "＋ 新任务");
  p.text({r.center().x - ts.x / 2, r.center().y - ts.y / 2}, BODY_TEXT, resp.hovered ? th.hovered_fg : th.text,
         "＋ 新任务");
  if (resp.clicked) choice.new_task = true;
}

void quick_task_list(const std::optional<ClipItem>& entry, const std::vector<AiTask>& tasks,
                     const std::optional<std::string>& pending, QuickChoice& choice) {
  const ThemeColors& th = theme();
  if (!entry) {
    text_label("（无剪贴板内容）", th.weak_text);
  } else {
    ImGui::PushTextWrapPos(0.0f);
    text_label(item_summary(*entry, 120), th.text, true);
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy({0, 6});
  ImGui::Separator();
  if (!entry) return;
  if (tasks.empty()) {
    text_label("没有适用于该内容的任务", th.weak_text);
    return;
  }
  const float width = ImGui::GetContentRegionAvail().x;
  for (const AiTask& t : tasks) {
    if (task_menu_row(t, 18, width, pending && *pending == t.name, false).clicked) choice.task = t;
  }
}

// The first choice set wins, in the order task, new task, expand, open. Each of these branches
// ends the drag and quick mode, so neither outlives the popup.
void apply_quick_choice(AppState& app, const std::optional<ClipItem>& entry, QuickChoice& c) {
  if (c.task) {
    if (entry) {
      // Marked before the run starts, so the mark is there from its first step.
      if (app.saved_config.quick_auto_paste) app.quick_paste_item = entry->id;
      if (app.panel.hooks.run_task)
        app.panel.hooks.run_task(*c.task, *entry);
      else
        run_task(app, *c.task, *entry);
      // If the entry is not running after the call, the mark is taken back, so it does not stay
      // for a later run of the entry.
      if (!entry_flag(app.entries, entry->id, &EntryState::running_item)) app.quick_paste_item.reset();
    }
    app.panel.window_drag = {};
    app.shared->quick_mode.store(false);
    app.set_window_visible(false);
    return;
  }
  if (c.new_task && entry) {
    app.panel.window_drag = {};
    app.shared->quick_mode.store(false);
    if (app.platform.window && app.quick_saved_rect) {
      app.platform.window->set_rect(*app.quick_saved_rect);
      // The floor comes back only after the window has its old size, since the popup is smaller
      // than it.
      restore_history_min_size(app);
    }
    // Emptied so that the next popup is placed anew.
    app.quick_saved_rect.reset();
    app.new_task_target = *entry;
    if (app.panel.hooks.reset_new_task_dialog) app.panel.hooks.reset_new_task_dialog();
    return;
  }
  if (c.expand) {
    app.panel.window_drag = {};
    app.shared->quick_mode.store(false);
    return;
  }
  if (c.open) {
    app.panel.window_drag = {};
    app.shared->quick_mode.store(false);
    app.set_window_visible(false);
    if (app.platform.shell) open_url(*app.platform.shell, *c.open);
  }
}

}  // namespace

std::vector<AiTask> quick_tasks_for_kind(const std::vector<AiTask>& tasks, std::optional<TaskKind> kind) {
  std::vector<AiTask> out;
  // An unknown kind matches nothing rather than everything.
  if (!kind) return out;
  for (const AiTask& t : tasks)
    if (t.enabled && t.kind == *kind) out.push_back(t);
  return out;
}

platform::Point quick_popup_position(std::optional<platform::Point> cursor, std::optional<platform::Rect> work) {
  int32_t left = 0, top = 0, x_max = QUICK_FALLBACK_X_MAX, y_max = QUICK_FALLBACK_Y_MAX;
  if (work) {
    left = work->left;
    top = work->top;
    // The farthest left edge that still shows the popup whole. With a work area from 0 to 1920, a
    // popup 300 wide would get 1620, and a cursor at 1800 is pulled back to it. On an area
    // narrower than the popup the limit is the area's left edge.
    x_max = std::max(work->left, work->right - QUICK_POPUP_WIDTH);
    y_max = std::max(work->top, work->bottom - QUICK_POPUP_HEIGHT);
  }
  // An unknown cursor counts as (0, 0) and is limited like a known one.
  const platform::Point c = cursor.value_or(platform::Point{0, 0});
  platform::Point at{std::min(c.x, x_max), std::min(c.y, y_max)};
  if (c.x < left) at.x = left;
  if (c.y < top) at.y = top;
  return at;
}

void quick_popup_frame(AppState& app, float width, float height) {
  if (!app.quick_saved_rect) place_popup(app);

  std::optional<ClipItem> entry;
  // Id 0 stands for no entry; the lock is held for the lookup alone.
  if (const int64_t id = app.shared->last_item_id.load(); id != 0) {
    auto db = app.shared->db.lock();
    entry = db->get_item(id);
  }
  std::optional<std::string> link, search;
  bool tinted = false;
  std::vector<AiTask> tasks;
  if (entry) {
    link = as_single_url(*entry);
    // A search is offered only for text that is not a link and not blank, so at most one of the
    // two is set.
    if (!link && entry->kind == ItemKind::Text) {
      std::string_view t = trim_unicode(entry->content);
      if (!t.empty()) search = std::string(t);
    }
    tinted = entry->orig != nullptr;
    tasks = quick_tasks_for_kind(app.saved_config.tasks, item_file_kind(*entry));
  }
  const std::optional<std::string> pending = app.shared->pending_rule_task.with([](auto& p) { return p; });
  if (pending) {
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const AiTask& t) { return t.name == *pending; });
    // Moves the match to the front and keeps the others in order: A, B, C, D with C pending
    // becomes C, A, B, D.
    if (it != tasks.end()) std::rotate(tasks.begin(), it, it + 1);
  }

  QuickChoice choice;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  quick_popup_titlebar(app, {origin, {origin.x + width, origin.y + QUICK_TITLE_HEIGHT}}, entry, link, search, tinted,
                       choice);
  quick_bottom({{origin.x, origin.y + height - QUICK_BOTTOM_HEIGHT}, {origin.x + width, origin.y + height}}, entry,
               choice);
  ImGui::SetCursorScreenPos({origin.x, origin.y + QUICK_TITLE_HEIGHT});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {10, 8});
  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme().panel_fill);
  // At least 1 point high, since ImGui takes a height of 0 as the rest of the space.
  if (ImGui::BeginChild("quick_central", {width, std::max(height - QUICK_TITLE_HEIGHT - QUICK_BOTTOM_HEIGHT, 1.0f)},
                        false, ImGuiWindowFlags_AlwaysUseWindowPadding))
    quick_task_list(entry, tasks, pending, choice);
  // Needed whatever BeginChild returned.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();

  if (app.panel.window_drag.dragging) continue_window_drag(app);
  apply_quick_choice(app, entry, choice);
}

}  // namespace vorrel
