#pragma once
// One task run once on one entry (a model request, or one run of a command-line
// program), the prepared input of command-line runs and session starts, and the
// follow-up turn of a one-shot conversation. Everything blocks its worker thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/cli/discovery.h"
#include "ai/session/events.h"
#include "base/channel.h"
#include "base/error.h"
#include "config/config.h"
#include "config/sessions.h"
#include "config/tasks.h"
#include "db/item.h"

namespace vorrel {

inline constexpr unsigned TASK_PDF_MAX_PAGES = 4;
inline constexpr size_t AUTO_PDF_MIN_TEXT_CHARS = 50;

inline constexpr const char* MSG_NO_MODEL_CONFIG = "未配置大模型，请先在「设置」中添加 API 配置";
inline constexpr const char* MSG_PDF_NO_TEXT =
    "未能从该 PDF 提取到文本（可能是扫描件），请把「PDF 处理」改为「仅图像」或「自动」";

struct TaskInput {
  std::string prompt;                       // placeholders filled
  std::vector<std::filesystem::path> dirs;  // the folder of each listed file, in order
};

using ProgressSender = Sender<SessionEvent>;

// Runs the task on the entry once. `progress` (may be empty) receives status lines;
// `history` is used by model requests only, `session_id` by command-line runs only.
Result<RunOutcome> run_task_once(const Config& config, const AiTask& task, const ClipItem& item,
                                 const ProgressSender& progress, std::optional<std::vector<ApiMessage>> history,
                                 std::optional<std::string> session_id);

Result<TaskInput> build_task_input(const AiTask& task, const ClipItem& item);

// Usable: the configuration chosen for the program, or none when it uses its own.
Result<std::optional<ModelConfig>> check_cli_model_config(const Config& config, CliKind kind);

// One more turn of a one-shot model conversation; the text is sent unchanged.
Result<RunOutcome> api_followup(const Config& config, const std::string& text,
                                std::optional<std::vector<ApiMessage>> history, bool no_thinking);

// The one-shot run of a command-line program (Claude Code in one-shot mode, or
// OpenCode) with a prepared input in the entry's working folder.
Result<RunOutcome> run_cli_task(const AiTask& task, CliKind kind, const TaskInput& input,
                                const ProgressSender& progress, const std::optional<std::string>& session_id,
                                const std::filesystem::path& workspace, const std::optional<ModelConfig>& model,
                                const Config& config);

}  // namespace vorrel
