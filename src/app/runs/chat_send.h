#pragma once
// What the chat view sends: a follow-up of a one-shot model conversation, a turn of a
// live session (started first when the entry has none), or the next OpenCode run of a
// conversation that OpenCode answered. UI thread, except the worker bodies.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "config/config.h"
#include "config/sessions.h"
#include "config/tasks.h"
#include "platform/process.h"

namespace vorrel {

struct AppState;

inline constexpr const char* AGENT_MODEL_NEEDED_NOTE = "API Agent 需要 Anthropic 协议且已填 Key 的模型配置";
inline constexpr const char* SESSION_START_FAILED_NOTE = "会话启动失败";

// How a message to the entry goes out.
enum class ChatRoute : uint8_t { Followup, LiveSession, NewAgent, NewClaude, OpenCodeRun };

// A one-shot model task in session mode "new": its conversation continues by
// follow-up requests.
bool is_new_session_one_shot(const std::optional<AiTask>& task);
ChatRoute chat_route(const AppState& app, int64_t item_id);

// Sends the message (trimmed; a blank one is dropped). False, and nothing changes,
// while a turn of the entry is in flight: the caller keeps the text for later.
bool send_chat_message(AppState& app, int64_t item_id, std::string_view message);

// The history a follow-up is sent with: the conversation's user and assistant lines,
// seeded by the last exchange or the entry's own texts when it holds no user line.
// "■ 停止" on a follow-up (or OpenCode run) in flight: the turn ends now with a note
// and the answer, when it comes, is dropped. Nothing without such a turn.
void stop_followup(AppState& app, int64_t item_id);
inline constexpr const char* FOLLOWUP_STOPPED_NOTE = "已中断";

std::vector<ApiMessage> followup_history(const AppState& app, int64_t item_id);
void start_followup(AppState& app, int64_t item_id, std::string message);

// What a follow-up worker is given: copies only.
struct FollowupJob {
  UiSender ui;
  std::shared_ptr<GuiContext> gui;
  std::shared_ptr<SharedState> shared;
  int64_t item_id = 0;
  Config config;
  std::string message;
  std::vector<ApiMessage> history;
  bool no_thinking = true;
  // Set for a conversation OpenCode answers: the run continues this session.
  std::optional<AiTask> opencode_task;
  std::optional<std::string> session_id;
  platform::Processes* processes = nullptr;
  // Stopped when the user stopped the turn: the request in flight ends, none follows
  // and no reply is sent.
  std::stop_source stop;
};
// Thread body: one request (or OpenCode run), running_runs lowered, one FollowupReply,
// and a frame woken (hidden or shown) to apply it.
void followup_thread(FollowupJob job);

}  // namespace vorrel
