#pragma once
// Answers to the permission and question requests of live sessions: the reply
// objects, where a reply goes, what a decision does to the card, the time-out and the
// withdrawal of a request. UI thread only.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ai/session/events.h"
#include "ai/session/handle.h"
#include "app/state/chat_line.h"
#include "base/time.h"

namespace vorrel {

struct AppState;

inline constexpr const char* PERMISSION_DENY_MESSAGE = "用户拒绝";
inline constexpr const char* PERMISSION_SKIP_MESSAGE = "用户暂未回答，先跳过";
inline constexpr const char* PERMISSION_TIMEOUT_MESSAGE = "用户超时未响应，自动拒绝";

// What a card hands back in the frame the user decides.
struct PermissionDecision {
  std::string request_id;
  nlohmann::json reply;
};

// The reply forms.
nlohmann::json allow_reply();
nlohmann::json allow_with_suggestion_reply(const PermissionSuggestion& suggestion);
nlohmann::json answers_reply(const std::vector<UserQuestion>& questions, const std::vector<QuestionAnswer>& answers);
nlohmann::json deny_reply(std::string_view message);

// The labels of the chosen options, in the order they were chosen.
std::vector<std::string> selected_option_labels(const UserQuestion& question, const QuestionAnswer& answer);
// Question text → answer: the trimmed free text when not empty, else the chosen
// labels joined by ", ".
nlohmann::json collect_question_answers(const std::vector<UserQuestion>& questions,
                                        const std::vector<QuestionAnswer>& answers);
// The question list rebuilt for "updatedInput" (the tool input is not kept).
nlohmann::json questions_to_json(const std::vector<UserQuestion>& questions);

// Into a Claude Code session; a session that has gone drops it.
void deny_cli_permission(const session_handle::ClaudeCode& handle, std::string request_id, std::string_view message);
// Into an agent session, with the id of the request it answers, so that the agent
// drops it when it waits on another request.
void deny_agent_permission(const session_handle::Agent& handle, std::string request_id, std::string_view message);
// Sends the reply to whatever live session the entry has; nothing without one.
void send_reply_to_session(const AppState& app, int64_t item_id, const std::string& request_id,
                           const nlohmann::json& reply);

// Puts the entry into pending_permission_items exactly when one of its cards waits.
void update_pending_permission(AppState& app, int64_t item_id);

// A session asks (SessionEvent::PermissionRequest for the entry).
void permission_request_arrived(AppState& app, int64_t item_id, const session_event::PermissionRequest& request,
                                MonoClock::time_point now = MonoClock::now());
// The session withdrew the request.
void permission_request_withdrawn(AppState& app, int64_t item_id, const std::string& request_id);
// The user decided on a card of the entry.
void apply_permission_decision(AppState& app, int64_t item_id, const PermissionDecision& decision);
// Denies every request whose deadline is at or before `now`.
void expire_permission_requests(AppState& app, MonoClock::time_point now);
// The entry's session has ended: its waiting cards can never be answered any more,
// so they are withdrawn, and their deadlines dropped.
void settle_permissions_of_ended_session(AppState& app, int64_t item_id);

}  // namespace vorrel
