#pragma once
// The embedded agent's tools: their definitions as sent to the model, the local
// calls (Read, Write, Edit, Bash) and the permission request before a risky one.
// Every call runs on the session's thread and blocks it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/session/events.h"
#include "base/channel.h"
#include "base/error.h"
#include "platform/process.h"

namespace vorrel {

inline constexpr size_t READ_TOOL_MAX_CHARS = 30000;
// Most bytes of a file that Read takes in: READ_TOOL_MAX_CHARS characters of UTF-8
// never need more.
inline constexpr uint64_t READ_TOOL_MAX_BYTES = READ_TOOL_MAX_CHARS * 4;
// Most bytes of a file that Edit reads whole.
inline constexpr uint64_t EDIT_TOOL_MAX_BYTES = uint64_t{16} << 20;
inline constexpr uint64_t BASH_TIMEOUT_SECS = 30;
inline constexpr size_t BASH_OUTPUT_MAX_CHARS = 4000;
inline constexpr uint64_t PERMISSION_POLL_MS = 200;

// The result of one local tool call, handed back to the model.
struct ToolOutput {
  std::string text;
  bool is_error = false;
  bool operator==(const ToolOutput&) const = default;
};

// What a tool call may touch and whom it asks.
struct ToolContext {
  std::vector<std::filesystem::path> dirs;
  std::filesystem::path workspace;
  bool auto_approve = false;
  // The run was started by an automation rule on text just copied from elsewhere:
  // every shell command is asked, whatever `auto_approve` says.
  bool rule_started = false;
  platform::Processes* processes = nullptr;
  std::chrono::milliseconds bash_timeout{BASH_TIMEOUT_SECS * 1000};
  Sender<SessionEvent> events;
  Receiver<PermissionReply>* replies = nullptr;
  std::shared_ptr<CancelFlag> cancel;  // the turn's stop; none: never stopped
};

// The five tool definitions, in the order sent.
nlohmann::json agent_tools();

// Runs one tool_use block. The error ends the turn; it comes only from a permission
// wait that was interrupted or whose session closed.
Result<ToolOutput> call_tool(const nlohmann::json& block, ToolContext& ctx);

// "perm-" and the Unix time in milliseconds, raised where needed so that no two
// requests of the process share an id.
std::string next_permission_request_id();

// Asks the user; true when allowed. Errors: "已中断", "会话已关闭".
Result<bool> ask_permission(const std::string& tool, const std::string& description, bool dangerous, ToolContext& ctx);

// The entry names of a folder (invalid UTF-8 replaced), in file-system order.
Result<std::vector<std::string>> list_dir_entries(const std::filesystem::path& dir);

// The reason added to a shell command's card when the run came from an automation rule.
inline constexpr const char* RULE_STARTED_BASH_NOTE = "（此任务由自动规则在新复制的内容上启动，命令一律先询问）";

}  // namespace vorrel
