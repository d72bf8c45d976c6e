#pragma once
// What the task editor and the new-task dialog share: the executor labels, how an
// entry reaches the model for a task (the input hint, the prompt's label and the
// placeholder it needs) and the option lists of the task fields. UI thread only.
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/tasks.h"

namespace vorrel {

inline constexpr const char* ONE_SHOT_HOVER =
    "勾选：单次请求，简单快速（翻译 / 总结 / OCR / PDF 提取等）\n取消：走内嵌 "
    "Agent，可用工具读写文件、执行命令、联网检索，并能生成文件产物";
inline constexpr const char* PERM_MODE_HOVER =
    "自动模式：安全命令直接执行，危险命令（格式化 / 分区 / 递归删除等）仍会询问\n询问确认：每次写文件 / "
    "执行命令前都弹出确认";
inline constexpr const char* NO_THINKING_LABEL = "关闭思考模式（提速）";
inline constexpr const char* NO_THINKING_HOVER =
    "API：请求体附加关思考字段（OpenAI 兼容协议识别，Anthropic 官方默认不思考）\nClaude Code：以 "
    "MAX_THINKING_TOKENS=0 启动；OpenCode 不识别该变量，忽略";

// The command-line program of the executor is not found (never for the API).
bool cli_missing(const Config& config, Executor executor);
// "Claude Code", "OpenCode" or "内嵌 Agent", with "（未检测到）" when the program is missing.
std::string executor_label(const Config& config, Executor executor);

// How the task's entry reaches the model: one sentence.
std::string_view task_input_hint(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode);
// The placeholder the prompt lacks ("{content}" or "{path}"), none when no check
// applies or the prompt has it.
std::optional<std::string_view> missing_placeholder(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode,
                                                    std::string_view prompt);
// The editor's prompt label; none when the prompt is hidden (a one-shot API PDF task
// rendered as pictures).
std::optional<std::string_view> prompt_label(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode);
// The same label as the new-task dialog words it (without "模板").
std::optional<std::string> dialog_prompt_label(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode);
// The prompt and the image prompt show for these settings.
bool prompt_shown(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode);
bool pdf_options_shown(TaskKind kind, Executor executor, bool one_shot);
bool perm_mode_shown(Executor executor, bool one_shot);
// The warning under a prompt that lacks its placeholder.
std::string placeholder_warning(std::string_view placeholder);
// The note of a shared session.
std::string_view shared_session_note(Executor executor);
// The image prompt's label for a one-shot API PDF task ("" for PdfMode::Text).
std::string_view image_prompt_label(PdfMode pdf_mode);

std::string_view pdf_mode_label(PdfMode mode);
std::string_view perm_mode_label(PermMode mode);
std::string_view session_mode_label(SessionMode mode);
std::string_view task_color_name(TaskColor color);

// The option lists: each a combo box on one field, with the given id and width (0:
// the toolkit's default); true when the field changed.
bool task_kind_combo(std::string_view id, TaskKind& kind, float width);
bool task_color_combo(std::string_view id, TaskColor& color, float width, std::string_view hover_text);
bool executor_combo(std::string_view id, Executor& executor, const Config& saved, float width);
bool perm_mode_combo(std::string_view id, PermMode& mode, float width, std::string_view hover_text);
bool session_mode_combo(std::string_view id, SessionMode& mode, float width);
bool pdf_mode_combo(std::string_view id, PdfMode& mode, float width, std::string_view hover_text);

}  // namespace vorrel
