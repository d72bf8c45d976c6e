#pragma once
// The one-shot run of a command-line program (Claude Code in one-shot mode, or
// OpenCode), and the check of the model configuration it is started with.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/cli/discovery.h"
#include "ai/session/events.h"
#include "ai/session/progress.h"
#include "base/error.h"
#include "config/config.h"
#include "config/tasks.h"
#include "platform/process.h"

namespace vorrel {

// What a command-line run or a session is started with: the prompt with its
// placeholders filled, and the folder of each listed file, in order.
struct TaskInput {
  std::string prompt;
  std::vector<std::filesystem::path> dirs;
};

// Usable: the configuration chosen for the program, or none when it uses its own.
Result<std::optional<ModelConfig>> check_cli_model_config(const Config& config, CliKind kind);

// Runs the program once on the prepared input in the entry's working folder.
Result<RunOutcome> run_cli_task(platform::Processes& processes, const AiTask& task, CliKind kind,
                                const TaskInput& input, const ProgressSender& progress,
                                const std::optional<std::string>& session_id, const std::filesystem::path& workspace,
                                const std::optional<ModelConfig>& model, const Config& config);

}  // namespace vorrel
