#pragma once
// The conversation state of an entry: which task and engine it belongs to, and how
// each message about a live session or a follow-up changes it. UI thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/ui_message.h"
#include "config/tasks.h"

namespace vorrel {

struct AppState;

inline constexpr size_t RESULT_TOAST_CHARS = 80;
// The text a session's turn ends with when the user stopped it.
inline constexpr std::string_view INTERRUPTED_TEXT = "已中断";

// "Claude Code", "OpenCode" or "内嵌 Agent".
std::string_view engine_label(Executor executor);

// The task the entry's conversation belongs to: by the name of its running run, its
// shared session, the task last started on it, or its stored task name.
std::optional<AiTask> chat_task(const AppState& app, int64_t item_id);
// Claude Code when the conversation has no known task.
Executor chat_executor(const AppState& app, int64_t item_id);
std::string_view chat_engine_label(const AppState& app, int64_t item_id);

// The messages of live sessions and follow-ups.
void apply_session_id(AppState& app, const ui_message::SessionId& m);
void apply_session_event(AppState& app, ui_message::Session& m);
void apply_session_final(AppState& app, ui_message::SessionFinal& m);
void apply_followup_reply(AppState& app, ui_message::FollowupReply& m);
void apply_session_exited(AppState& app, const ui_message::SessionExited& m);

}  // namespace vorrel
