#pragma once
// The worker of one one-shot run (a model request or an OpenCode run) and the relay
// that turns its progress events into in-window toasts.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/run/run.h"
#include "ai/session/events.h"
#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "base/channel.h"
#include "config/config.h"
#include "config/sessions.h"
#include "config/tasks.h"
#include "db/item.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace vorrel {

inline constexpr size_t RUN_TOAST_BODY_CHARS = 80;
inline constexpr size_t PROGRESS_TEXT_CHARS = 60;

// Everything a run is started with: copies taken on the user-interface thread.
struct TaskRunJob {
  UiSender ui;
  std::shared_ptr<GuiContext> gui;
  std::shared_ptr<SharedState> shared;
  int64_t item_id = 0;
  // The model chosen for the task's executor when the run began: a change of the
  // settings during the run does not reach it.
  RunModel model;
  AiTask task;
  ClipItem item;
  std::string task_name;
  ClipItem message_item;  // moved into RunFinished
  std::optional<std::vector<ApiMessage>> history;
  std::optional<std::string> session_id;
};

// Thread body, one work thread per run. Runs the task, shows a desktop toast, lowers
// running_runs (never below 0) and sends exactly one RunFinished. A run ended by
// `stop` (the program quits) tells nobody.
void task_run_thread(TaskRunJob job, platform::Notify& notify, platform::Processes& processes,
                     std::stop_token stop = {});

// Thread body: one per run, until every progress sender is gone.
void cli_progress_relay(Receiver<SessionEvent> events, UiSender ui, std::shared_ptr<GuiContext> gui,
                        std::shared_ptr<SharedState> shared, int64_t item_id);

}  // namespace vorrel
