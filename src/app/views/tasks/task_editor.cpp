/*
 * Draws the form for one task and edits it through a reference into the task list, so a change is
 * in the working copy at once. The functions of task_options decide which rows, labels and
 * warnings apply. They are asked after the kind, executor and one-shot controls have been drawn,
 * so the rows below already follow a choice made in the same frame. What reaches beyond the fields
 * is left in the request structure for the caller.
 */
#include "app/views/tasks/task_editor.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/views/tasks/task_options.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/text_field.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

constexpr const char* ENABLE_HOVER =
    "取消勾选 = "
    "停用：不进任务菜单，挂接的自动化规则也不触发；改动立即生效\n（左栏条目悬停时左端的电源图标是同一个开关）";
constexpr const char* COLOR_HOVER = "任务颜色：AI 启动任务菜单与快速执行任务菜单中的任务项按此颜色显示";
constexpr const char* RULE_HOVER =
    "挂接自动化规则：剪贴板内容匹配该规则时自动执行本任务（选中即启用该规则）\n名称后的后缀 = "
    "命中后的行为：确认执行 = 先弹快速执行窗口等你点，直接执行 = "
    "命中即跑\n任务停用时本任务不触发（左栏点名称前的图标切换）\n"
    "（规则在「规则」窗口中管理）";
constexpr const char* UNSAVED_MARK = "● 未保存";

// The flag picks the suffix: {"A", true} reads "A（确认执行）", {"A", false} "A（直接执行）".
std::string rule_choice_text(const RuleChoice& c) {
  return fmt::format("{}（{}）", c.first, c.second ? "确认执行" : "直接执行");
}

// Items of a row are centred on one control's height.
void row_item() { ImGui::AlignTextToFramePadding(); }

void same_line() { ImGui::SameLine(); }

// Shares a row between two combos after 84 points and three gaps are taken off, within 64 to 110
// points. With a gap of 8, a row of 300 gives (300 - 84 - 24) / 2 = 96, a row of 400 would give
// 146 and is cut to 110, and a row of 200 would give 46 and is raised to 64.
float combo_width(float row_width) {
  const float s = ImGui::GetStyle().ItemSpacing.x;
  return std::min(std::max((row_width - 84 - 3 * s) / 2, 64.0f), 110.0f);
}

void weak_wrapped(std::string_view text) {
  ImGui::PushTextWrapPos(0);
  text_label(text, theme().weak_text, true);
  ImGui::PopTextWrapPos();
}

void warning_wrapped(std::string_view text) {
  ImGui::PushTextWrapPos(0);
  text_label(text, WARNING_ORANGE, true);
  ImGui::PopTextWrapPos();
}

// The name field gets what the other items leave, but at least 60 points. With a row of 400, a gap
// of 8 and a check box of 60, that is 400 - 42 - 28 - 60 - 24 = 246; the unsaved mark takes 62 and
// a fourth gap, which leaves 176.
void name_row(AiTask& task, size_t index, bool unsaved, TasksWindowRequests& req) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float w = ImGui::GetContentRegionAvail().x, s = st.ItemSpacing.x;
  // The check box is drawn after the field, so its width has to be worked out beforehand from the
  // box, a gap and the text.
  const float check_w = ImGui::GetFrameHeight() + s + text_size(ImGui::GetFontSize(), "启用").x + 2;
  const float mark_w = unsaved ? 62 : 0;
  const float k = unsaved ? 4 : 3;
  form_label("名称");
  same_line();
  text_field("task-name", task.name, "", std::max(w - 42 - 28 - check_w - mark_w - k * s, 60.0f));
  if (unsaved) {
    same_line();
    row_item();
    text_label(UNSAVED_MARK, WARNING_ORANGE);
  }
  same_line();
  if (check_box("启用", task.enabled, ENABLE_HOVER)) req.toggle_task_request = index;
  same_line();
  // Centres the button, 22 points high, on the row: a frame height of 26 moves it down by 2.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (ImGui::GetFrameHeight() - 22) / 2);
  if (danger_icon_button(Icon::Trash, 28, 22, "删除任务").clicked) req.delete_task_clicked = true;
}

void rule_row(AiTask& task, const std::vector<RuleChoice>& choices) {
  form_label("规则");
  same_line();
  // Entry 0 stands for no rule, so entry n belongs to choices[n - 1]; the assignment below relies
  // on this shift.
  std::vector<ComboEntry> entries{{"无", std::nullopt}};
  for (const RuleChoice& c : choices) entries.push_back({rule_choice_text(c), std::nullopt});
  // The closed text is worked out apart from the entries, so a rule name that is not among the
  // choices stays visible and is kept until another entry is picked.
  const ComboEntry shown{rule_combo_text(task.rule, choices), std::nullopt};
  if (auto chosen = combo_box("task-rule", shown, entries, ImGui::GetContentRegionAvail().x, RULE_HOVER)) {
    task.rule = *chosen == 0 ? std::string() : choices[*chosen - 1].first;
  }
}

}  // namespace

std::string rule_combo_text(const std::string& rule, const std::vector<RuleChoice>& choices) {
  if (rule.empty()) return "无";
  for (const RuleChoice& c : choices)
    if (c.first == rule) return rule_choice_text(c);
  // A name without a matching choice is shown bare, since its suffix is not known.
  return rule;
}

void task_detail_editor(const TaskEditorInputs& in, TasksWindowRequests& req) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 8});
  // Also catches an index past the end of the list. This path pops the style variable itself,
  // because it returns before the pop at the end.
  if (!in.selected || *in.selected >= in.tasks.size()) {
    weak_wrapped(in.tasks.empty() ? "暂无任务：点标题栏「＋ 添加任务」新建"
                                  : "左栏当前筛选下没有任务，点选一个查看参数");
    ImGui::PopStyleVar();
    return;
  }
  const size_t index = *in.selected;
  AiTask& task = in.tasks[index];
  // A task beyond the end of the flags counts as unsaved; the size test comes first so the flags
  // are not read out of range.
  const bool unsaved = index >= in.changed.size() || in.changed[index];
  const float cw = combo_width(ImGui::GetContentRegionAvail().x);

  name_row(task, index, unsaved, req);

  form_label("类型");
  same_line();
  task_kind_combo("task-kind", task.kind, cw);
  same_line();
  form_label("颜色");
  same_line();
  task_color_combo("task-color", task.color, cw, COLOR_HOVER);

  form_label("执行");
  same_line();
  executor_combo("task-exec", task.executor, in.saved, cw);
  if (task.executor == Executor::Api) {
    same_line();
    check_box("一次调用", task.one_shot, ONE_SHOT_HOVER);
  }

  if (perm_mode_shown(task.executor, task.one_shot)) {
    form_label("权限");
    same_line();
    perm_mode_combo("task-permmode", task.perm_mode, cw, PERM_MODE_HOVER);
  }

  const bool pdf = pdf_options_shown(task.kind, task.executor, task.one_shot);
  form_label("会话");
  same_line();
  session_mode_combo("task-sessmode", task.session_mode, cw);
  if (pdf) {
    same_line();
    form_label("PDF");
    same_line();
    pdf_mode_combo("task-pdfmode", task.pdf_mode, cw, "PDF 处理方式（仅内嵌 Agent 的「一次调用」时有效）");
  }

  if (task.session_mode == SessionMode::Reuse) {
    weak_wrapped(shared_session_note(task.executor));
    // Sessions are looked up under the task's name as it stands now; the button appears if either
    // map has an entry for it.
    if (in.cli_sessions.count(task.name) || in.api_sessions.count(task.name)) {
      if (danger_button("清空会话").clicked) req.clear_session_request = task.name;
    }
  }

  rule_row(task, in.rule_choices);
  check_box(NO_THINKING_LABEL, task.no_thinking, NO_THINKING_HOVER);
  weak_wrapped(task_input_hint(task.kind, task.executor, task.one_shot, task.pdf_mode));

  const float full = ImGui::GetContentRegionAvail().x;
  if (auto label = prompt_label(task.kind, task.executor, task.one_shot, task.pdf_mode)) {
    text_label(*label, theme().weak_text);
    multiline_field("task-prompt", task.prompt, "", full, 4, 12);
    if (auto p = missing_placeholder(task.kind, task.executor, task.one_shot, task.pdf_mode, task.prompt))
      warning_wrapped(placeholder_warning(*p));
  }
  // Drawn for the automatic and image modes. In image mode the main prompt above is absent, so
  // this is the only prompt field; in automatic mode both are shown.
  if (pdf && task.pdf_mode != PdfMode::Text) {
    text_label(image_prompt_label(task.pdf_mode), theme().weak_text);
    multiline_field("task-prompt-image", task.prompt_image, "", full, 3, 10);
  }
  ImGui::PopStyleVar();
}

}  // namespace vorrel
