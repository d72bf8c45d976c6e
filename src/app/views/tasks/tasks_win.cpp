/*
 * Draws the tasks window once per frame and then acts on what the user did in it.
 * tasks_window_frame first works out a Frame of facts from the task lists, the filter and the
 * selection, and the title bar, the filter row and the two panes draw from it. Clicks land in a
 * TasksWindowRequests; tasks_questions may hold a delete or a close back until its dialog is
 * answered, so it has to run before apply_tasks_requests. Selection, filter and measured heights
 * live on in TasksWindowState, and heights measured in one frame size the next. Working tasks are
 * paired with saved ones through saved_counterparts, as their indexes can differ.
 */
#include "app/views/tasks/tasks_win.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/state/app_state.h"
#include "app/state/config_writes.h"
#include "app/views/tasks/task_editor.h"
#include "app/views/tasks/task_options.h"
#include "base/log.h"
#include "base/text.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/dialog_keys.h"
#include "ui/widgets/fixed_window.h"
#include "ui/widgets/list_row.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/text_field.h"
#include "ui/widgets/util.h"
#include "websrv/checks.h"

namespace vorrel {

namespace {

constexpr float ROW_H = 28;
// The strip at a row's left end that acts as the on/off switch. The name is drawn from the same
// offset of 26, so a click on the name selects the task instead of switching it.
constexpr float SWITCH_W = 26;

constexpr const char* RULES_HOVER = "自动化规则：剪贴板内容匹配时自动执行挂接该规则的任务";
constexpr const char* LIBRARY_HOVER = "在浏览器中打开官网任务库：挑现成的任务（含自动化规则）一键添加进来";

// What one frame computes before drawing.
struct Frame {
  // One flag per working task, by index: true draws the unsaved dot on its row.
  std::vector<bool> changed;
  bool any_changed = false;
  bool filter_active = false;
  std::vector<std::string> rule_names;
  std::vector<RuleChoice> rule_choices;
  // The selection as drawn: none when the filter hides the selected task, although
  // TasksWindowState still remembers it.
  std::optional<size_t> shown_selection;
  // Both hold for a single frame; they are taken out of the window state when the frame starts.
  bool reveal = false, scroll_to_end = false;
};

// Keeps an index that is still in range, even one the filter hides. Otherwise the first task that
// passes the filter is taken, or none: index 7 in a list of 5 falls back this way.
void repair_selection(AppState& app, TasksViewState& view, const Frame& f) {
  TasksWindowState& st = view.tasks_window;
  const std::vector<AiTask>& tasks = app.config.tasks;
  if (!(st.selection && *st.selection < tasks.size())) {
    st.selection.reset();
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!f.filter_active || task_matches_filter(st.filter, tasks[i])) {
        st.selection = i;
        break;
      }
    }
  }
  // A pending reveal overrides the selection. The task is looked up by name, the first of equal
  // names wins, and an unknown name leaves the selection alone.
  const auto& reveal = app.history.selected_task_name;
  if (f.reveal && reveal) {
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (tasks[i].name == *reveal) {
        st.selection = i;
        break;
      }
    }
  }
}

void title_bar(std::string_view title, bool any_changed, TasksWindowRequests& req) {
  // The buttons are read back by position below, so this order and the indexes 0 to 5 must change
  // together.
  std::vector<TitleButton> b{
      any_changed ? TitleButton{.label = "保存全部 ●", .color = WARNING_ORANGE} : TitleButton{.label = "保存全部"},
      {.label = "＋ 添加任务"},
      {.label = "规则", .hover_text = RULES_HOVER},
      {.label = "导出"},
      {.label = "导入"},
      {.label = "任务库", .hover_text = LIBRARY_HOVER, .icon = Icon::OpenLink},
  };
  // Assigns req.close outright, so any other reason to close has to be added after this call.
  req.close = window_title_bar(title, b);
  req.save_all = b[0].clicked;
  req.add_task = b[1].clicked;
  req.open_rules = b[2].clicked;
  req.export_tasks = b[3].clicked;
  req.import_tasks = b[4].clicked;
  req.open_library = b[5].clicked;
}

std::string_view kind_filter_label(std::optional<TaskKind> k) { return k ? task_kind_label(*k) : "全部"; }

std::string rule_filter_label(const std::optional<std::string>& r) {
  if (!r) return "全部";
  return r->empty() ? "无" : *r;
}

// The search field gets what the two combo boxes and their labels leave: 700 wide gives 400, while
// 380 would give 80 and is raised to 120.
void filter_bar(TaskFilter& filter, const std::vector<std::string>& rule_names) {
  const float avail = ImGui::GetContentRegionAvail().x;
  TextFieldResponse field =
      text_field("tasks-filter-search-field", filter.search, "搜索名称 / 提示词…", std::max(avail - 300, 120.0f));
  // The clear button lies on top of the field; without this the field would keep the mouse for
  // itself there.
  ImGui::SetItemAllowOverlap();
  search_clear_button("tasks-filter-search", field.rect, filter.search);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  text_label("类型", theme().text);
  ImGui::SameLine();
  static const std::vector<std::optional<TaskKind>> kinds{std::nullopt, TaskKind::Text, TaskKind::Image, TaskKind::Pdf,
                                                          TaskKind::File};
  combo_value(
      "tasks-filter-kind", filter.kind, kinds,
      [](std::optional<TaskKind> k) {
        return ComboEntry{std::string(kind_filter_label(k)), std::nullopt};
      },
      92);
  ImGui::SameLine();
  text_label("规则", theme().text);
  ImGui::SameLine();
  // The two fixed choices come first: no value lets every task through, an empty string matches
  // tasks without a rule.
  std::vector<std::optional<std::string>> rules{std::nullopt, std::string()};
  for (const std::string& n : rule_names) rules.emplace_back(n);
  combo_value(
      "tasks-filter-rule", filter.rule, rules,
      [](const std::optional<std::string>& r) {
        return ComboEntry{rule_filter_label(r), std::nullopt};
      },
      116);
}

std::string row_hover_text(const AiTask& task, const Config& saved) {
  std::string s = fmt::format("{}\n执行方式：{}", task.name, executor_label(saved, task.executor));
  if (!task.enabled) s += "\n已停用：不进任务菜单，自动化规则也不触发";
  return s;
}

// One row of the list; gives true when it was clicked outside its switch.
bool task_row(AppState& app, size_t i, const Frame& f, TasksWindowRequests& req, float width) {
  const AiTask& task = app.config.tasks[i];
  const ThemeColors& th = theme();
  // An empty shown_selection compares unequal to any index, so no row is selected then.
  const bool selected = f.shown_selection == i;
  const auto& reveal = app.history.selected_task_name;
  // Goes by name and lasts until closing the window clears selected_task_name, whereas the scroll
  // below happens in the reveal frame alone, leaving the user free to scroll away.
  const bool outlined = reveal && *reveal == task.name;
  const Response r = list_row("task-row", static_cast<int64_t>(i), width, ROW_H,
                              {.selected = selected, .outlined = outlined, .pane_fill = th.faint_bg});
  if (outlined && f.reveal) ImGui::SetScrollHereY(0.5f);
  const Rect row = r.rect;
  // The switch is no widget of its own: the row takes the click, and the mouse's x position
  // decides which part was meant.
  const Rect switch_area{row.min, {row.min.x + SWITCH_W, row.max.y}};
  Painter::note_hit(switch_area, "task-switch", static_cast<int64_t>(i));
  const float cy = row.center().y;
  Painter p = Painter::current();
  const Color bg = selected ? th.faint_bg : r.hovered ? th.hovered_fill : th.faint_bg;
  const Color name_color = task_color(task.color, th.dark).value_or(th.text);
  const Rect left{{row.min.x + 6, cy - 7}, {row.min.x + 20, cy + 7}};
  // While the row is hovered, the power icon with the current state replaces the task kind's icon.
  if (r.hovered)
    paint_icon(p, left, task.enabled ? Icon::Power : Icon::PowerOff, selection_color(), bg);
  else
    paint_icon(p, left, task_kind_icon(task.kind), name_color, bg);
  const Rect right{{row.max.x - 20, cy - 7}, {row.max.x - 6, cy + 7}};
  paint_icon(p, right, executor_icon(task.executor),
             cli_missing(app.saved_config, task.executor) ? WARNING_ORANGE : th.weak_text, bg);
  // The name ends before the executor icon, and earlier still when there is a dot. In a row from 0
  // to 200 the icon starts at 180, so the name ends at 174, or at 164 with the dot at 170.
  float name_end = right.min.x - 6;
  // A task without a flag counts as changed; testing the size first also keeps the index within
  // the vector.
  if (i >= f.changed.size() || f.changed[i]) {
    const ImVec2 dot{right.min.x - 10, cy};
    p.circle_filled(dot, 2.5f, WARNING_ORANGE);
    name_end = dot.x - 6;
  }
  const float name_left = row.min.x + 26;
  if (name_end - name_left > 8) {
    const std::string shown = fit_text(TASK_MENU_TEXT, task.name, name_end - name_left);
    const ImVec2 ts = text_size(TASK_MENU_TEXT, shown);
    p.text({name_left, cy - ts.y / 2}, TASK_MENU_TEXT, name_color, shown);
    // A disabled task is struck through, just as far as the shortened text reaches.
    if (!task.enabled) p.line({name_left, cy}, {name_left + ts.x, cy}, name_color, 1);
  }
  const bool in_switch = r.hovered && ImGui::GetIO().MousePos.x < switch_area.max.x;
  if (in_switch)
    tooltip(true, task.enabled ? "点击停用：不再出现在任务菜单中，自动化规则也不会触发它"
                               : "点击启用：重新出现在任务菜单中，挂接的规则恢复触发");
  else
    tooltip(r.hovered, row_hover_text(task, app.saved_config));
  if (!r.clicked) return false;
  // The row merely records the request; apply_tasks_requests flips the state after drawing.
  // Returning false keeps a switch click from moving the selection.
  if (ImGui::GetIO().MousePos.x < switch_area.max.x) {
    req.row_toggle_request = i;
    return false;
  }
  return true;
}

// Gives the height of the content including the bottom padding. The cursor position counts from
// the top of the content, so scrolling does not alter the result.
float task_list(AppState& app, TasksViewState& view, const Frame& f, TasksWindowRequests& req) {
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 2});
  bool any = false;
  for (size_t i = 0; i < app.config.tasks.size(); ++i) {
    // Hidden rows are skipped but the others keep their index in the full list, so selection and
    // requests need no translation.
    if (f.filter_active && !task_matches_filter(view.tasks_window.filter, app.config.tasks[i])) continue;
    any = true;
    // The editor shows the new selection from the next frame, because shown_selection was settled
    // before drawing.
    if (task_row(app, i, f, req, width)) view.tasks_window.selection = i;
  }
  ImGui::PopStyleVar();
  if (!any) text_label("没有匹配筛选条件的任务", theme().weak_text);
  if (f.scroll_to_end) ImGui::SetScrollHereY(1.0f);
  return ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y;
}

// The panes side by side; gives the height they measured.
float panes(AppState& app, TasksViewState& view, Frame& f, TasksWindowRequests& req, float window_h) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float avail = ImGui::GetContentRegionAvail().x;
  // About a third of the width, held between 160 and 280: 600 gives 204, 400 gives 160 and 1000
  // gives 280.
  const float list_w = std::min(280.0f, std::max(160.0f, 0.34f * avail));
  const float used = ImGui::GetCursorPosY();
  // What the window has left below the current position. With a height of 600, 70 used and a
  // spacing of 4 this is 526.
  const float p_avail = std::max(window_h - used - st.ItemSpacing.y, 160.0f);
  // With the filter on, the panes fill the space whatever the number of matches. Without it they
  // take the height measured last frame, at least 200 unless the window has less room.
  const float pane_h = f.filter_active ? p_avail : std::min(std::max(view.tasks_window.pane_height, 200.0f), p_avail);
  const ImVec2 top = ImGui::GetCursorScreenPos();

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {6, 4});
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme().faint_bg);
  // A child without a border ignores the window padding unless this flag is set, and the padding
  // must be pushed before the child begins.
  ImGui::BeginChild("tasks-list", {list_w, pane_h}, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  const float list_h = task_list(app, view, f, req);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);

  const float rule_x = top.x + list_w + st.ItemSpacing.x / 2;
  Painter::current().line({rule_x, top.y}, {rule_x, top.y + pane_h}, theme().window_border, 1);
  ImGui::SameLine();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {6, 4});
  ImGui::BeginChild("tasks-detail", {0, pane_h}, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  TaskEditorInputs in{app.config.tasks, f.shown_selection, app.saved_config, f.changed,
                      app.cli_sessions, app.api_sessions,  f.rule_choices};
  task_detail_editor(in, req);
  // The 4 is the bottom padding pushed above, which the cursor position does not include.
  const float detail_h = ImGui::GetCursorPosY() + 4;
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // With the filter on, the result leads back to the present window height, as in 70 + 526 + 4 =
  // 600, so a changing number of matches does not resize the window. Otherwise the taller pane
  // decides.
  return f.filter_active ? p_avail + st.ItemSpacing.y : std::max(list_h, detail_h);
}

// Lower case of the scripts task names are written in: ASCII, Latin-1 and Latin
// Extended-A, Greek, Cyrillic and the full-width Latin letters.
char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // In these blocks the small letter lies 32 above the capital: 0xC9 becomes 0xE9 and 0x416
  // becomes 0x436. 0xD7 is the multiplication sign and 0x3A2 is unassigned, so both are left out.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F) ||
      (c >= 0xFF21 && c <= 0xFF3A))
    return c + 32;
  // This Cyrillic row has its small letters 80 further on: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Capital and small letter are neighbours here, but which of them is even differs by run:
    // 0x100 becomes 0x101, while in the odd runs 0x141 becomes 0x142.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  return c;
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // decode_utf8 moves i past the character it read; the loop has no other step.
  for (size_t i = 0; i < text.size();) append_utf8(out, lower_char(decode_utf8(text, i)));
  return out;
}

// Edits of the lists that closing the window would lose: a refresh on the next
// opening keeps only a merged import.
bool unsaved_lists(const AppState& app) {
  // A merged import that is still unsaved gives false at once, whatever the lists hold, so closing
  // then asks nothing.
  return !app.import_unsaved &&
         (app.config.tasks != app.saved_config.tasks || app.config.auto_rules != app.saved_config.auto_rules);
}

// A delete and a close that loses edits ask first; the answers become requests of
// this frame.
void tasks_questions(AppState& app, TasksWindowState& st, TasksWindowRequests& req) {
  // The click is taken back here and raised again after a yes; left standing, it would delete the
  // task in this very frame. It is dropped while the discard question is up, so two questions do
  // not compete.
  if (req.delete_task_clicked) {
    req.delete_task_clicked = false;
    if (st.selection && *st.selection < app.config.tasks.size() && !st.discard_question) {
      // A further click while the question is up changes the task it asks about without opening
      // the dialog anew.
      const bool opening = !st.delete_question;
      st.delete_question = {*st.selection, app.config.tasks[*st.selection].name};
      if (opening) st.question_opening = true;
    }
  }
  if (req.close && unsaved_lists(app) && !st.delete_question) {
    // Withdrawn so that apply_tasks_requests leaves the window open; discard_question then carries
    // the wish to close across frames.
    req.close = false;
    if (!st.discard_question) st.question_opening = true;
    st.discard_question = true;
  }
  // True in the first frame of a question alone, so the dialog comes to the front once.
  const bool opening = std::exchange(st.question_opening, false);
  if (st.delete_question) {
    const auto& [index, name] = *st.delete_question;
    const std::string text = fmt::format("删除任务「{}」？删除立即写入配置，不能撤销。", name);
    const DialogAnswer a = question_dialog(
        {.window_title = "删除任务", .title = "删除任务", .text = text, .yes_label = "删除", .opening = opening});
    if (a == DialogAnswer::Yes) {
      // The list may have changed under the question: only the task asked about goes.
      if (index < app.config.tasks.size() && app.config.tasks[index].name == name) {
        // delete_selected_task works on the selection, which may have moved while the question was
        // up.
        st.selection = index;
        req.delete_task_clicked = true;
      }
    }
    // None means still unanswered. The reset has to come last, because index and name refer into
    // delete_question.
    if (a != DialogAnswer::None) st.delete_question.reset();
  } else if (st.discard_question) {
    const DialogAnswer a = question_dialog({.window_title = "放弃修改",
                                            .title = "关闭任务窗口",
                                            .text = "有未保存的修改，关闭后将丢失。放弃这些修改？",
                                            .yes_label = "放弃修改",
                                            .yes_is_default = false,
                                            .opening = opening});
    // The check for unsaved edits is already behind us in this frame, so the close goes through
    // without asking again.
    if (a == DialogAnswer::Yes) req.close = true;
    if (a != DialogAnswer::None) st.discard_question = false;
  }
}

}  // namespace

// Kind, rule and search text must all agree. The text may be in the name or the prompt, regardless
// of case, and a search of nothing but spaces counts as empty. Whether filtering is on at all is
// for the caller to test.
bool task_matches_filter(const TaskFilter& filter, const AiTask& task) {
  if (filter.kind && *filter.kind != task.kind) return false;
  if (filter.rule && *filter.rule != task.rule) return false;
  const std::string needle = lower_text(trim_unicode(filter.search));
  if (needle.empty()) return true;
  if (lower_text(task.name).find(needle) != std::string::npos) return true;
  return lower_text(task.prompt).find(needle) != std::string::npos;
}

// Order of first appearance is kept: rules A and B with tasks naming B, C and none give A, B, C.
std::vector<std::string> rule_filter_names(const Config& config) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (const AutoRule& r : config.auto_rules) add(r.name);
  for (const AiTask& t : config.tasks)
    if (!t.rule.empty()) add(t.rule);
  return out;
}

// 3 of 8 with the filter on reads 3/8; 8 of 8, or any count with the filter off, shows the total
// alone.
std::string tasks_window_title(size_t matching, size_t total, bool filter_active) {
  if (filter_active && matching < total) return fmt::format("AI 任务（{}/{}）", matching, total);
  return fmt::format("AI 任务（{}）", total);
}

AiTask new_default_task() {
  // Fields not named here keep the defaults of AiTask.
  return AiTask{.name = NEW_TASK_NAME,
                .kind = TaskKind::Text,
                .prompt = DEFAULT_TASK_PROMPT,
                .pdf_mode = PdfMode::Auto,
                .executor = Executor::Api,
                .session_mode = SessionMode::New,
                .perm_mode = PermMode::Auto};
}

TasksWindowRequests tasks_window_frame(AppState& app, TasksViewState& view) {
  TasksWindowRequests req;
  TasksWindowState& st = view.tasks_window;
  Frame f;
  // Taken and cleared together. Requests are applied at the end of a frame, so what they set here
  // works in the next one.
  f.reveal = std::exchange(st.reveal_pending, false);
  f.scroll_to_end = std::exchange(st.scroll_to_end, false);
  const std::vector<AiTask>& tasks = app.config.tasks;
  f.changed = same_items_unordered(tasks, app.saved_config.tasks);
  f.any_changed = std::find(f.changed.begin(), f.changed.end(), true) != f.changed.end();
  // Below the minimum the filter row is gone and a leftover filter must not hide tasks, so each
  // use of st.filter on the list tests this first.
  f.filter_active = tasks.size() >= TASK_FILTER_MIN_TASKS;
  f.rule_names = rule_filter_names(app.config);
  for (const AutoRule& r : app.config.auto_rules) f.rule_choices.emplace_back(r.name, r.confirm);
  // Needs filter_active and reveal filled in, and must run before shown_selection is derived from
  // the selection.
  repair_selection(app, view, f);
  if (st.selection && *st.selection < tasks.size() &&
      (!f.filter_active || task_matches_filter(st.filter, tasks[*st.selection])))
    f.shown_selection = st.selection;
  size_t matching = 0;
  for (const AiTask& t : tasks) matching += task_matches_filter(st.filter, t) ? 1 : 0;
  const std::string title = tasks_window_title(matching, tasks.size(), f.filter_active);

  const ImVec2 vp = ImGui::GetMainViewport()->WorkSize;
  const float height = fitted_window_height(vp.y, st.content_height);
  // Last drawn in frame 100 and now in 101 means still open; a later frame means opened again. The
  // initial -1 counts as opening too.
  const bool opening = st.drawn_frame + 1 != ImGui::GetFrameCount();
  st.drawn_frame = ImGui::GetFrameCount();
  if (opening) request_field_focus(TASKS_WINDOW_ID);
  // The task was added at the end of an earlier frame, so its name field is first drawn now.
  if (std::exchange(st.focus_new_name, false)) request_field_focus(TASKS_WINDOW_ID, "task-name");
  FixedWindowLayout layout{.title = TASKS_WINDOW_ID, .size = {vp.x - 32, height}, .padding = {10, 0}};
  if (begin_fixed_window(layout)) {
    const DialogKeys keys = dialog_keys();
    title_bar(title, f.any_changed, req);
    // Comes after title_bar, which would overwrite the flag.
    if (keys.escape) req.close = true;
    // Typing changes st.filter at once for the rows below, while the title and shown_selection
    // follow in the next frame.
    if (f.filter_active) filter_bar(st.filter, f.rule_names);
    const float above = ImGui::GetCursorPosY();
    const float measured = panes(app, view, f, req, height);
    const float pane_before = st.pane_height, content_before = st.content_height;
    if (measured > 0) st.pane_height = measured;
    st.content_height = above + measured;
    // The new heights take effect in the next frame, so a change asks for one; otherwise the
    // window could stay at its old size until something else repaints it.
    if ((measure_changed(pane_before, st.pane_height) || measure_changed(content_before, st.content_height)) && app.ctx)
      app.ctx->request_repaint();
  }
  end_fixed_window();
  tasks_questions(app, view.tasks_window, req);
  apply_tasks_requests(app, view, req);
  return req;
}

// Expects the working task to be switched already. Other unsaved edits of the task stay out of the
// file, as just this one field is copied.
void toggle_task_enabled(AppState& app, size_t index) {
  if (index >= app.config.tasks.size()) return;
  const AiTask& task = app.config.tasks[index];
  const std::string name = task.name;
  const auto pairs = saved_counterparts(app.config.tasks, app.saved_config.tasks);
  // A task that was never saved has no counterpart to write to; its switch stays as set in the
  // working copy.
  if (!pairs[index]) {
    set_toast(app, fmt::format("任务「{}」尚未保存，保存后启用状态才生效", name));
    return;
  }
  // The position in the saved list, which differs from index once tasks were added or removed in
  // the working copy.
  const size_t j = *pairs[index];
  const bool enabled = task.enabled;
  auto written = change_saved_config(app, [&](Config& c) { c.tasks[j].enabled = enabled; });
  if (!written) {
    // config.json still holds the old state: so does the switch.
    app.config.tasks[index].enabled = !enabled;
    set_toast(app, fmt::format("任务「{}」的启用状态未能保存: {}", name, written.error().full_text()));
    return;
  }
  set_toast(app, enabled ? fmt::format("任务「{}」已启用：回到任务菜单中，挂接的规则恢复触发", name)
                         : fmt::format("任务「{}」已停用：不进任务菜单，自动化规则也不会触发", name));
}

namespace {

void clear_sessions_of(AppState& app, const std::string& name) {
  // erase gives the number removed, so the file is rewritten only when a session existed. A failed
  // write is logged and does not stop the caller.
  if (app.cli_sessions.erase(name)) log_if_failed("保存 sessions.json", save_cli_sessions(app.cli_sessions));
  if (app.api_sessions.erase(name)) log_if_failed("保存 api_sessions.json", save_api_sessions(app.api_sessions));
}

void delete_selected_task(AppState& app, TasksViewState& view) {
  TasksWindowState& st = view.tasks_window;
  if (!st.selection || *st.selection >= app.config.tasks.size()) return;
  const size_t i = *st.selection;
  const auto pairs = saved_counterparts(app.config.tasks, app.saved_config.tasks);
  const std::string name = app.config.tasks[i].name;
  // The saved copy goes first: if writing fails, we return with the working list untouched and the
  // task still in both. A task never saved skips this step.
  if (pairs[i]) {
    const size_t j = *pairs[i];
    auto written = change_saved_config(app, [j](Config& c) { c.tasks.erase(c.tasks.begin() + static_cast<long>(j)); });
    if (!written) {
      set_toast(app, fmt::format("删除任务「{}」未能保存，任务仍在: {}", name, written.error().full_text()));
      return;
    }
  }
  app.config.tasks.erase(app.config.tasks.begin() + static_cast<long>(i));
  clear_sessions_of(app, name);
  // Conversation entries tied to the deleted task's session let go of its name.
  for (auto& [id, entry] : app.entries)
    if (entry.session_task_name == name) entry.session_task_name.reset();
  // The next task moves up into the selection: deleting index 1 of 5 keeps 1, deleting the last,
  // index 4, selects 3.
  if (app.config.tasks.empty())
    st.selection.reset();
  else
    st.selection = std::min(i, app.config.tasks.size() - 1);
  set_toast(app, fmt::format("已删除任务「{}」", name));
}

void save_all(AppState& app) {
  if (auto r = save_working_config(app); !r) {
    set_toast(app, "保存失败: " + r.error().full_text());
    return;
  }
  // Sessions are kept by task name, so those whose name is not among the saved tasks are dropped,
  // including ones under a name a task had before it was renamed. A failed save returns earlier
  // and leaves them alone.
  std::set<std::string> names;
  for (const AiTask& t : app.saved_config.tasks) names.insert(t.name);
  if (std::erase_if(app.cli_sessions, [&](const auto& kv) { return !names.count(kv.first); }))
    log_if_failed("保存 sessions.json", save_cli_sessions(app.cli_sessions));
  if (std::erase_if(app.api_sessions, [&](const auto& kv) { return !names.count(kv.first); }))
    log_if_failed("保存 api_sessions.json", save_api_sessions(app.api_sessions));
  for (auto& [id, entry] : app.entries)
    if (entry.session_task_name && !names.count(*entry.session_task_name)) entry.session_task_name.reset();
  set_toast(app, "任务已保存");
}

}  // namespace

// The order matters: both toggles use indexes into the list, so they run before a delete shifts
// it, and adding comes before saving so that a save in the same frame includes the new task.
void apply_tasks_requests(AppState& app, TasksViewState& view, const TasksWindowRequests& req) {
  TasksWindowState& st = view.tasks_window;
  if (req.clear_session_request) {
    clear_sessions_of(app, *req.clear_session_request);
    set_toast(app, fmt::format("已清空任务「{}」的会话记录", *req.clear_session_request));
  }
  if (req.toggle_task_request) toggle_task_enabled(app, *req.toggle_task_request);
  if (req.row_toggle_request && *req.row_toggle_request < app.config.tasks.size()) {
    // A row's switch has changed nothing yet, so the flip happens here. A toggle_task_request goes
    // straight to toggle_task_enabled, which takes the state as it finds it.
    AiTask& t = app.config.tasks[*req.row_toggle_request];
    t.enabled = !t.enabled;
    toggle_task_enabled(app, *req.row_toggle_request);
  }
  if (req.delete_task_clicked) delete_selected_task(app, view);
  if (req.open_library && app.platform.shell) open_url(*app.platform.shell, std::string(SITE_ORIGIN) + "/library");
  if (req.add_task) {
    app.config.tasks.push_back(new_default_task());
    st.selection = app.config.tasks.size() - 1;
    st.scroll_to_end = true;
    // Cleared because a filter could hide the new task, and a hidden selection leaves the editor
    // empty.
    st.filter = TaskFilter{};
    st.focus_new_name = true;
  }
  if (req.save_all) save_all(app);
  if (req.close) {
    app.history.tasks_open = false;
    // Makes the next drawing count as an opening even if it comes in the very next frame.
    st.drawn_frame = -1;
    app.history.selected_task_name.reset();
  }
  if (req.open_rules) {
    app.rules_open = true;
    // Calling an empty std::function throws, hence the test.
    if (view.raise_rules_window) view.raise_rules_window();
  }
}

void open_task_config(AppState& app, TasksViewState& view, const std::string& task_name) {
  // The working copy is refreshed only when the window was closed; doing it under an open window
  // could lose edits in progress.
  if (!app.history.tasks_open) {
    refresh_working_config(app);
    app.history.tasks_open = true;
    app.history.settings_open = false;
  }
  app.history.selected_task_name = task_name;
  view.tasks_window.reveal_pending = true;
  // Otherwise the named task could be selected yet filtered out of view.
  view.tasks_window.filter = TaskFilter{};
}

}  // namespace vorrel
