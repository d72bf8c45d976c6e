#pragma once
// A task run once on one entry by the executor the task names: a model request, or
// one run of a command-line program. The choice lives here, above the HTTP client
// and the command-line and agent modules, so none of them calls another.
#include <optional>
#include <string>
#include <vector>

#include "ai/api/input.h"
#include "ai/cli/oneshot.h"
#include "ai/session/events.h"
#include "ai/session/progress.h"
#include "base/error.h"
#include "config/config.h"
#include "config/tasks.h"
#include "db/item.h"
#include "platform/process.h"

namespace vorrel {

// What a model request reads of the entry.
EntryInput entry_input(const ClipItem& item);

// What a run takes of the settings, chosen once when it starts: the configuration of
// the task's executor (none: a command-line program's own), or why it has none.
struct RunModel {
  Result<std::optional<ModelConfig>> model;
  uint64_t retries = 0;       // of each model request
  std::string opencode_path;  // the OpenCode program set in the settings
};
RunModel choose_run_model(const Config& config, const AiTask& task);

// Runs the task on the entry once with the model chosen for it; blocks the worker
// thread. `progress` (may be empty) receives status lines; `history` is used by model
// requests only, `session_id` by command-line runs only.
Result<RunOutcome> run_task_once(platform::Processes& processes, const RunModel& model, const AiTask& task,
                                 const ClipItem& item, const ProgressSender& progress,
                                 std::optional<std::vector<ApiMessage>> history, std::optional<std::string> session_id);
// The same with the model chosen from `config` now.
Result<RunOutcome> run_task_once(platform::Processes& processes, const Config& config, const AiTask& task,
                                 const ClipItem& item, const ProgressSender& progress,
                                 std::optional<std::vector<ApiMessage>> history, std::optional<std::string> session_id);

// The input of a command-line run or session start on the entry; a prompt that
// would grow past `prompt_limit` bytes fails before it is built.
Result<TaskInput> build_task_input(const AiTask& task, const ClipItem& item, size_t prompt_limit = PROMPT_MAX_BYTES);

}  // namespace vorrel
