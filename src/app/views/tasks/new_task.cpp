/*
 * Turns the inputs typed for one history entry into a task and starts it. Opening stores a copy of
 * the entry and clears the inputs; from then on each frame draws the window, collects its clicks
 * in a NewTaskButtons and acts on them only once the window has ended. Saving adds the task to the
 * working copy and to the saved configuration, or to neither, and the run follows in both cases.
 * Closing with text typed goes through a question first.
 */
#include "app/views/tasks/new_task.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/runs/dispatch.h"
#include "app/state/app_state.h"
#include "app/state/config_writes.h"
#include "app/views/tasks/task_options.h"
#include "base/text.h"
#include "clip/capture.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/dialog_keys.h"
#include "ui/widgets/fixed_window.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/text_field.h"

namespace vorrel {

namespace {

// Lowers the text to the baseline of a framed control and keeps the line open, so the next widget
// drawn lands to its right.
void label(std::string_view text) {
  ImGui::AlignTextToFramePadding();
  text_label(text, theme().text);
  ImGui::SameLine();
}

// A wrap position of 0 breaks the lines at the right edge of the content area; the pop has to
// follow, or later text would wrap too.
void wrapped(std::string_view text, Color color) {
  ImGui::PushTextWrapPos(0);
  text_label(text, color, true);
  ImGui::PopTextWrapPos();
}

}  // namespace

// The name is trimmed before it is tested, so one of blanks only gets the fallback as well; both
// prompts are taken over exactly as typed.
AiTask build_new_task(const NewTaskDialog& d, TaskKind kind) {
  AiTask t;
  const std::string_view name = trim_unicode(d.name);
  t.name = name.empty() ? NEW_TASK_FALLBACK_NAME : std::string(name);
  t.kind = kind;
  t.prompt = d.prompt;
  t.prompt_image = d.prompt_image;
  t.pdf_mode = d.pdf_mode;
  t.executor = d.executor;
  t.session_mode = d.session_mode;
  t.perm_mode = d.perm_mode;
  t.one_shot = d.one_shot;
  t.no_thinking = d.no_thinking;
  // With no rule attached, the task starts out without an automatic trigger.
  t.rule.clear();
  t.color = TaskColor::None;
  t.enabled = true;
  return t;
}

// The rows are drawn from top to bottom and each later condition reads the inputs again, so
// switching the executor changes the rows below it in the same frame.
void new_task_dialog(NewTaskDialog& d, const Config& saved, TaskKind kind, NewTaskButtons& buttons) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 8});
  ImGui::PushID(static_cast<int>(d.opening));
  const DialogKeys keys = dialog_keys();
  // The title bar has to stay the left operand: with the operands swapped, Escape would skip the
  // call and the bar would not be drawn in that frame.
  if (dialog_title_bar("新任务") || keys.escape) buttons.close = true;

  label("执行方式");
  executor_combo("newtask-exec", d.executor, saved, 0);
  ImGui::SameLine(0, 18);
  label("输入类型");
  text_label(task_kind_label(kind), theme().strong_text);

  // Hiding the box does not reset one_shot; the value stays in the inputs and is copied into the
  // task whichever executor is chosen.
  if (d.executor == Executor::Api) check_box("一次调用（简单任务不挂工具）", d.one_shot, ONE_SHOT_HOVER);
  if (perm_mode_shown(d.executor, d.one_shot)) {
    label("权限模式");
    perm_mode_combo("newtask-permmode", d.perm_mode, 0, PERM_MODE_HOVER);
  }
  label("会话方式");
  session_mode_combo("newtask-sessmode", d.session_mode, 0);
  if (d.session_mode == SessionMode::Reuse) wrapped(shared_session_note(d.executor), theme().weak_text);
  const bool pdf = pdf_options_shown(kind, d.executor, d.one_shot);
  if (pdf) {
    label("PDF 处理");
    pdf_mode_combo("newtask-pdfmode", d.pdf_mode, 0, {});
  }
  check_box(NO_THINKING_LABEL, d.no_thinking, NO_THINKING_HOVER);
  label("任务名称");
  text_field("newtask-name", d.name, "留空则仅执行，不保存为任务");
  wrapped(task_input_hint(kind, d.executor, d.one_shot, d.pdf_mode), theme().weak_text);

  const float full = ImGui::GetContentRegionAvail().x;
  // No label means no main prompt field, as for a one-shot API run that sends a PDF as images
  // only; the image prompt further down is then the only one. The warning does not block the
  // buttons.
  if (auto pl = dialog_prompt_label(kind, d.executor, d.one_shot, d.pdf_mode)) {
    text_label(*pl, theme().text);
    multiline_field("newtask-prompt", d.prompt, "", full, 4, 10);
    if (auto p = missing_placeholder(kind, d.executor, d.one_shot, d.pdf_mode, d.prompt))
      wrapped(placeholder_warning(*p), WARNING_ORANGE);
  }
  if (pdf && d.pdf_mode != PdfMode::Text) {
    text_label(image_prompt_label(d.pdf_mode), theme().text);
    multiline_field("newtask-prompt-image", d.prompt_image, "", full, 2, 8);
  }
  // An empty item that adds one more row spacing, 8 points, above the buttons.
  ImGui::Dummy({0, 0});
  // Blanks alone do not count as a name. The same flag goes to the save button and decides what
  // Enter does, so the two agree.
  const bool named = !trim_unicode(d.name).empty();
  if (text_button("保存并执行", std::nullopt, {}, named).clicked) buttons.save_run = true;
  ImGui::SameLine();
  if (text_button("执行").clicked) buttons.run = true;
  // Enter follows the name field's hint: a name saves the task, none only runs it.
  if (keys.enter && !buttons.save_run && !buttons.run) (named ? buttons.save_run : buttons.run) = true;
  ImGui::PopID();
  ImGui::PopStyleVar();
}

void open_new_task_dialog(AppState& app, TasksViewState& view, const ClipItem& item) {
  app.new_task_target = item;
  const uint32_t opening = view.new_task.opening + 1;
  view.new_task = NewTaskDialog{};
  view.new_task.opening = opening;
  // A question still pending for replaced inputs must not come up over the new ones.
  view.new_task_discard = false;
}

void new_task_dialog_frame(AppState& app, TasksViewState& view) {
  if (!app.new_task_target) return;
  // A copy, because the target is reset below before the task runs on the entry.
  const ClipItem item = *app.new_task_target;
  const TaskKind kind = item_file_kind(item);
  const ImVec2 vp = ImGui::GetMainViewport()->WorkSize;
  NewTaskButtons buttons;
  const bool opening = view.new_task_shown != view.new_task.opening;
  // At most 520 points wide with 32 points left free: a work area of 400 gives 368, one of 1000
  // gives 520.
  FixedWindowLayout layout{
      .title = NEW_TASK_WINDOW_ID, .size = {std::min(vp.x - 32, 520.0f), 0}, .padding = {14, 10}, .focus = opening};
  view.new_task_shown = view.new_task.opening;
  if (opening) request_field_focus(NEW_TASK_WINDOW_ID);
  // The content is measured only while it is drawn, so the height comes from an earlier frame;
  // when the measure changes, the repaint requested below lets the next frame use it.
  layout.size.y = fitted_height(view.new_task_height, 20, 200, vp.y - 32);
  if (begin_fixed_window(layout)) new_task_dialog(view.new_task, app.saved_config, kind, buttons);
  const FixedWindowFrame frame = end_fixed_window();
  if (frame.shown && frame.content_height > 0) {
    if (measure_changed(view.new_task_height, frame.content_height) && app.ctx) app.ctx->request_repaint();
    view.new_task_height = frame.content_height;
  }

  if (buttons.save_run || buttons.run) {
    // Built before the inputs are cleared below; the same task is saved and run.
    const AiTask task = build_new_task(view.new_task, kind);
    std::string save_error;
    if (buttons.save_run) {
      app.config.tasks.push_back(task);
      auto written = change_saved_config(
          app, [&task](Config& c) { c.tasks.push_back(task); }, false);
      if (!written) {
        // Neither copy keeps a task that config.json does not hold.
        app.config.tasks.pop_back();
        save_error = written.error().full_text();
      }
    }
    app.new_task_target.reset();
    view.new_task = NewTaskDialog{};
    if (app.panel.hooks.run_task)
      app.panel.hooks.run_task(task, item);
    else
      run_task(app, task, item);
    // Reported after the run and put in front of the toast text present by then, so a message set
    // by the run is not lost.
    if (!save_error.empty())
      set_toast(app, fmt::format("任务「{}」未能保存: {}\n{}", task.name, save_error, app.toast_text));
    return;
  }
  // What was typed is not thrown away without a question.
  const NewTaskDialog& d = view.new_task;
  // Any character in one of the three texts counts, even a blank; changed options alone do not
  // hold the close back.
  if (buttons.close && !view.new_task_discard && !(d.name.empty() && d.prompt.empty() && d.prompt_image.empty())) {
    buttons.close = false;
    view.new_task_discard = true;
    view.new_task_discard_opening = true;
  }
  if (view.new_task_discard) {
    const DialogAnswer a = question_dialog({.window_title = "放弃新任务",
                                            .title = "关闭新任务",
                                            .text = "已填写的名称和提示词将丢失。放弃并关闭？",
                                            .yes_label = "放弃",
                                            .yes_is_default = false,
                                            .opening = std::exchange(view.new_task_discard_opening, false)});
    // Yes restores the close held back above; any other answer only removes the question and
    // leaves the inputs as they are.
    if (a == DialogAnswer::Yes) buttons.close = true;
    if (a != DialogAnswer::None) view.new_task_discard = false;
  }
  if (buttons.close) {
    app.new_task_target.reset();
    view.new_task = NewTaskDialog{};
  }
}

}  // namespace vorrel
