/*
 * Runs one task to its end on a work thread while a second thread turns its progress events into
 * toasts. The two are joined by a channel: the run writes events to it, and the relay ends once
 * the last sender is gone. The outcome is shown as a desktop toast and then sent to the user
 * interface as RunFinished, which carries the copies taken at the start.
 */
#include "app/runs/task_run.h"

#include <fmt/format.h>

#include "ai/run/run.h"
#include "app/threads/notify.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/debug_log.h"

namespace vorrel {

namespace {

bool is_file_changing_tool(const std::string& name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

// Progress toasts are not worth a frame while the window is hidden; the final result asks for one
// regardless.
void repaint_if_visible(const std::shared_ptr<GuiContext>& gui, const SharedState& shared) {
  if (gui && shared.visible.load()) gui->request_repaint();
}

}  // namespace

void cli_progress_relay(Receiver<SessionEvent> events, UiSender ui, std::shared_ptr<GuiContext> gui,
                        std::shared_ptr<SharedState> shared, int64_t item_id) {
  while (auto ev = events.recv()) {
    std::optional<std::string> toast;
    if (const auto* t = std::get_if<session_event::Text>(&*ev)) {
      toast = "Claude: " + cut_chars(t->text, PROGRESS_TEXT_CHARS);
    } else if (const auto* u = std::get_if<session_event::ToolUse>(&*ev)) {
      // The tool's brief is passed on as the touched file, so a call without one reports no file
      // and only gives a toast.
      if (u->brief && is_file_changing_tool(u->name)) ui.send(ui_message::TouchedFile{item_id, *u->brief});
      toast = u->brief ? fmt::format("正在执行: {} — {}", u->name, *u->brief) : fmt::format("正在执行: {}", u->name);
    } else if (const auto* s = std::get_if<session_event::Status>(&*ev)) {
      toast = s->text;
    }
    // Other kinds of event give no toast and no repaint.
    if (!toast) continue;
    ui.send(ui_message::Toast{std::move(*toast)});
    repaint_if_visible(gui, *shared);
  }
}

void task_run_thread(TaskRunJob job, platform::Notify& notify, platform::Processes& processes, std::stop_token stop) {
  auto [progress_tx, progress_rx] = make_channel<SessionEvent>();
  auto started = spawn_worker("cli_progress_relay", [rx = std::move(progress_rx), ui = job.ui, gui = job.gui,
                                                     shared = job.shared, id = job.item_id]() mutable {
    cli_progress_relay(std::move(rx), std::move(ui), std::move(gui), std::move(shared), id);
  });
  // Without the relay the run still ends normally; only its progress toasts are lost.
  if (!started) debug_log(started.error().full_text());

  auto outcome = run_task_once(processes, job.model, job.task, job.item, progress_tx, std::move(job.history),
                               std::move(job.session_id));
  // Drops this thread's sender so that the relay can run out of events and end now; kept, it would
  // hold the relay open until this function returns.
  progress_tx = ProgressSender{};
  // The program is quitting: a "failed" toast would only be wrong.
  if (stop.stop_requested()) return;

  if (outcome) {
    show_toast(notify, fmt::format("AI 任务「{}」完成", job.task_name), cut_chars(outcome->text, RUN_TOAST_BODY_CHARS));
  } else {
    show_toast(notify, fmt::format("AI 任务「{}」失败", job.task_name), outcome.error().full_text());
  }

  // Lowered before the message is sent, so the count no longer includes this run when RunFinished
  // is handled.
  decrement_running_runs(*job.shared);
  // Moved out only now, because the run above still reads the model.
  std::optional<ModelConfig> used = job.model.model ? std::move(*job.model.model) : std::nullopt;
  job.ui.send(ui_message::RunFinished{job.task_name, std::move(job.message_item), job.item_id, std::move(outcome),
                                      std::move(used)});
  // Also while hidden: the hidden frame stores the result.
  if (job.gui) job.gui->request_repaint();
}

}  // namespace vorrel
