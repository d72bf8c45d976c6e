#pragma once
// A live Claude Code process driven through its stream-json protocol: user turns,
// interrupts and permission answers go in on its standard input, events come out on
// its standard output. Three threads serve the three pipes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/session/events.h"
#include "ai/session/handle.h"
#include "base/channel.h"
#include "base/error.h"
#include "config/cli_config.h"
#include "platform/process.h"

namespace vorrel {

inline constexpr std::chrono::milliseconds THINKING_TOKENS_GAP{200};

struct ClaudeProcess {
  Sender<SessionCommand> commands;      // to cli_stdin_writer
  std::shared_ptr<SessionChild> child;  // shared with cli_stdout_reader
  Receiver<SessionEvent> events;        // from cli_stdout_reader
};

struct ClaudeSessionStart {
  std::optional<std::string> resume_id;
  std::vector<std::filesystem::path> dirs;
  bool auto_approve = false;
  bool no_thinking = false;
  std::filesystem::path workspace;
  std::optional<std::string> claude_command;  // as resolved (maybe in double quotes)
  std::optional<std::filesystem::path> settings_path;
  EnvPairs extra_env;  // the key of the settings document (claude_settings_env)
};

// The arguments Claude Code is started with, program first.
std::vector<std::string> claude_session_args(const ClaudeSessionStart& start);

// Refuses arguments that hold a 0 byte or a line break (they would change what the
// program reads), naming the program.
Result<void> check_cli_args(const std::vector<std::string>& args, std::string_view program);

// Starts the process and its three pipe threads (work threads of the program: a stop
// at the quit ends the process, and with it the three). Fails with "启动 claude
// 失败（{} 未找到？）" (the command tried) and the system's reason.
Result<ClaudeProcess> spawn_claude_session(platform::Processes& processes, const ClaudeSessionStart& start);

// The input line of a command, without its "\n"; `now_ms` stamps interrupts.
std::string session_command_line(const SessionCommand& command, int64_t now_ms);

// Thread bodies. `now_ms` and `now` are the clocks (injected by tests). A stop of
// `stop` ends the process and so every one of them.
void cli_stdin_writer(std::shared_ptr<SessionChild> child, Receiver<SessionCommand> commands,
                      std::function<int64_t()> now_ms, std::stop_token stop = {});
void cli_stdout_reader(std::shared_ptr<SessionChild> child, Sender<SessionEvent> events,
                       std::function<std::chrono::steady_clock::time_point()> now, std::stop_token stop = {});
void cli_stderr_logger(std::shared_ptr<SessionChild> child, std::stop_token stop = {});

// The debug-log line of a session's error output, none when it is blank.
std::optional<std::string> claude_stderr_log_line(std::string_view text);

}  // namespace vorrel
