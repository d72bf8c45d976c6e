#pragma once
// Events of an AI conversation, and the commands the user interface sends into a
// live session.
#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/sessions.h"

namespace vorrel {

// The successful result of a one-shot run, an API follow-up or a session turn.
struct RunOutcome {
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::vector<ApiMessage>> history;               // shared-session conversation after the run
  std::optional<std::pair<std::string, std::string>> exchange;  // (prompt, reply)
  bool operator==(const RunOutcome&) const = default;
};

struct PermissionSuggestion {
  std::string label;
  nlohmann::json value;
  bool operator==(const PermissionSuggestion&) const = default;
};

struct QuestionOption {
  std::string label;
  std::string description;
  bool operator==(const QuestionOption&) const = default;
};

struct UserQuestion {
  std::string question;
  std::string header;
  std::vector<QuestionOption> options;
  bool multi_select = false;
  bool operator==(const UserQuestion&) const = default;
};

namespace session_event {
struct Text {
  std::string text;
};
struct Thinking {
  std::string text;
};
struct ToolUse {
  std::string id;
  std::string name;
  std::optional<std::string> brief;
};
struct ToolResult {
  std::string id;
  std::string text;
  bool is_error = false;
};
struct PermissionRequest {
  std::string request_id;
  std::string tool;
  std::string description;
  std::vector<PermissionSuggestion> suggestions;
  std::vector<UserQuestion> questions;
  std::optional<std::string> brief;
  bool dangerous = false;
  bool operator==(const PermissionRequest&) const = default;
};
struct CancelRequest {
  std::string request_id;
};
struct ThinkingTokens {
  uint64_t count = 0;
};
struct Status {
  std::string text;
};
struct SessionId {
  std::string id;
};
struct Final {
  Result<RunOutcome> result;
};
struct Exited {
  std::string text;
};
}  // namespace session_event

using SessionEvent =
    std::variant<session_event::Text, session_event::Thinking, session_event::ToolUse, session_event::ToolResult,
                 session_event::PermissionRequest, session_event::CancelRequest, session_event::ThinkingTokens,
                 session_event::Status, session_event::SessionId, session_event::Final, session_event::Exited>;

namespace session_command {
struct UserTurn {
  std::string text;
};
struct Reply {
  std::string request_id;
  nlohmann::json response;
};
struct Interrupt {};
}  // namespace session_command

using SessionCommand = std::variant<session_command::UserTurn, session_command::Reply, session_command::Interrupt>;

// An embedded agent's permission answer: the request it answers and the reply object
// ("behavior" "allow" or "deny").
struct PermissionReply {
  std::string request_id;
  nlohmann::json reply;
};

namespace session_handle {
// The hold on a live embedded-agent session. Dropping it closes both channels; the
// turn in progress runs to its end (the cancel flag stops it sooner: its model
// request, its shell command and its permission wait end at once).
struct Agent {
  Sender<SessionCommand> commands;
  Sender<PermissionReply> replies;
  std::shared_ptr<CancelFlag> cancel;
};
}  // namespace session_handle

// Most characters of the one-line brief of a tool call or its result.
inline constexpr size_t TOOL_BRIEF_CHARS = 120;

// The one-line brief of a tool's input: the first string among the keys below, cut
// to TOOL_BRIEF_CHARS characters with nothing appended.
inline std::optional<std::string> summarize_tool_input(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  for (const char* key : {"file_path", "filePath", "command", "pattern", "path", "url", "query"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return cut_chars(it->get_ref<const std::string&>(), TOOL_BRIEF_CHARS);
  }
  return std::nullopt;
}

}  // namespace vorrel
