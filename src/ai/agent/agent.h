#pragma once
// The embedded agent: a live session that runs each user turn as a loop of model
// requests (Anthropic Messages protocol, replies whole) and local tool calls, and
// reports what happens as SessionEvents.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/agent/tools.h"
#include "ai/api/http.h"
#include "ai/session/events.h"
#include "base/channel.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/process.h"

namespace vorrel {

inline constexpr uint64_t AGENT_MAX_TOKENS = 16000;
inline constexpr size_t AGENT_ERROR_BODY_CHARS = 500;
extern const char* const AGENT_SYSTEM_PROMPT;

// What one agent session runs with, fixed when it starts.
struct AgentSettings {
  ModelConfig config;                        // its text `model` is used, never the vision model
  std::vector<std::filesystem::path> dirs;   // granted folders besides the workspace
  std::filesystem::path workspace;           // the entry's working folder
  std::vector<std::string> images;           // encoded pictures, sent with the first turn only
  bool auto_approve = false;                 // the task's perm_mode is "auto"
  bool quick = false;                        // the task's no_thinking
  uint64_t agent_max_steps = 25;             // model replies per turn, 0: no limit
  uint64_t agent_retries = 3;                // further attempts of a failed request
  bool rule_started = false;                 // see ToolContext::rule_started
  platform::Processes* processes = nullptr;  // runs the Bash tool's commands
  std::chrono::milliseconds bash_timeout{BASH_TIMEOUT_SECS * 1000};
};

struct AgentStart {
  session_handle::Agent handle;
  Receiver<SessionEvent> events;
};

// Checks the configuration and starts the session's thread (one of the program's
// work threads, stopped at the quit). Errors: the protocol is not Anthropic; no
// usable API key. UI thread.
Result<AgentStart> start_agent(AgentSettings settings);

// One user turn: appends to `agent_history` and sends the turn's events; gives the
// final answer or the error that ended the turn. The cancel flag is cleared first
// (set again when `quit` was requested) and then ends the turn with "已中断" wherever
// it waits: a model request or its back-off, a shell command, a permission. Session
// thread.
Result<RunOutcome> run_agent_turn(const AgentSettings& settings, const nlohmann::json& tools, HttpClient& client,
                                  nlohmann::json& agent_history, const std::string& text,
                                  const Sender<SessionEvent>& events, Receiver<PermissionReply>& replies,
                                  const std::shared_ptr<CancelFlag>& cancel_flag, const std::stop_token& quit = {});

// The session: one turn per SessionCommand::UserTurn, each answered by
// SessionEvent::Final; SessionEvent::Exited when the command channel closes. A stop
// of `stop` cancels the turn in progress and ends the session like a closed channel.
void agent_session_thread(Receiver<SessionCommand> commands, Sender<SessionEvent> events,
                          Receiver<PermissionReply> replies, AgentSettings settings,
                          std::shared_ptr<CancelFlag> cancel_flag, std::stop_token stop);

// A duration in its largest fitting unit with the decimals it needs: "12.0345s",
// "850ms", "3µs", "0ns".
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace vorrel
