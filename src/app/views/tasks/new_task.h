#pragma once
// The new-task dialog: a task written for one history entry and run on it at once;
// "保存并执行" also appends it to the task list and saves it. The entry is
// App::new_task_target, the inputs App::new_task. UI thread only.
#include <cstdint>
#include <string>

#include "app/views/tasks/tasks_state.h"
#include "config/config.h"
#include "config/tasks.h"
#include "db/item.h"

namespace vorrel {

struct AppState;

inline constexpr const char* NEW_TASK_FALLBACK_NAME = "新任务";

inline constexpr const char* NEW_TASK_WINDOW_ID = "新任务";

struct NewTaskButtons {
  bool close = false, save_run = false, run = false;
};

// The dialog's body for one frame; `kind` is the entry's.
void new_task_dialog(NewTaskDialog& d, const Config& saved, TaskKind kind, NewTaskButtons& buttons);
// The task the buttons run: the name trimmed ("新任务" when blank), the entry's kind.
AiTask build_new_task(const NewTaskDialog& d, TaskKind kind);

// Opens the dialog for a copy of `item` with the inputs cleared (an open one is replaced).
void open_new_task_dialog(AppState& app, TasksViewState& view, const ClipItem& item);
// One frame of the open dialog: drawn, then its buttons applied.
void new_task_dialog_frame(AppState& app, TasksViewState& view);

}  // namespace vorrel
