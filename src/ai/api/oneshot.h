#pragma once
// One task run once on one entry by a model request, and the follow-up turn of a
// one-shot conversation. Everything blocks its worker thread.
#include <optional>
#include <string>
#include <vector>

#include "ai/api/input.h"
#include "ai/session/events.h"
#include "ai/session/progress.h"
#include "base/error.h"
#include "config/config.h"
#include "config/sessions.h"
#include "config/tasks.h"

namespace vorrel {

inline constexpr unsigned TASK_PDF_MAX_PAGES = 4;
inline constexpr size_t AUTO_PDF_MIN_TEXT_CHARS = 50;

inline constexpr const char* MSG_NO_MODEL_CONFIG = "未配置大模型，请先在「设置」中添加 API 配置";
inline constexpr const char* MSG_PDF_NO_TEXT =
    "未能从该 PDF 提取到文本（可能是扫描件），请把「PDF 处理」改为「仅图像」或「自动」";

// Runs the task on the entry as one model request. `progress` (may be empty)
// receives status lines; `history` continues a shared conversation.
Result<RunOutcome> run_api_task(const Config& config, const AiTask& task, const EntryInput& item,
                                const ProgressSender& progress, std::optional<std::vector<ApiMessage>> history);
// The same with the configuration chosen for it and the retries of each request.
Result<RunOutcome> run_api_task(const ModelConfig& model, uint64_t retries, const AiTask& task, const EntryInput& item,
                                const ProgressSender& progress, std::optional<std::vector<ApiMessage>> history);

// One more turn of a one-shot model conversation; the text is sent unchanged.
Result<RunOutcome> api_followup(const Config& config, const std::string& text,
                                std::optional<std::vector<ApiMessage>> history, bool no_thinking);

}  // namespace vorrel
