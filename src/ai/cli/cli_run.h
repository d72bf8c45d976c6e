#pragma once
// One run of a command-line program (OpenCode) per task run: the prompt on its
// standard input, the answer read from its output as it arrives.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/session/events.h"
#include "base/channel.h"
#include "base/error.h"
#include "config/cli_config.h"
#include "config/config.h"
#include "config/tasks.h"
#include "platform/process.h"

namespace vorrel {

// A run still going after this long is ended with its whole process group: one that
// hangs would otherwise keep the run count up and hold back every automation rule.
inline constexpr std::chrono::minutes CLI_RUN_TIME_LIMIT{30};
// What is kept of the plain answer lines (the rest is read and dropped).
inline constexpr size_t CLI_ANSWER_KEEP_BYTES = 16u << 20;
inline constexpr size_t CLI_STDERR_HEAD_CHARS = 500;

enum class CliOutput { Plain, JsonLines };

struct CliRunOptions {
  std::vector<std::string> argv;  // program first
  std::string command_line;       // the same as one line of text, for messages
  std::string prompt;
  CliOutput output = CliOutput::Plain;
  Sender<SessionEvent> progress;  // may be empty
  bool no_thinking = false;
  std::filesystem::path workspace;
  EnvPairs extra_env;  // in order
  std::chrono::milliseconds time_limit = CLI_RUN_TIME_LIMIT;
};

// Starts the program, writes the prompt while reading its output, and builds the
// answer (without `exchange`). A stop of the calling thread's set ends the program's
// whole group and the run with "已中断".
Result<RunOutcome> spawn_cli_and_read(platform::Processes& processes, const CliRunOptions& options);

// The OpenCode run of a task: its configuration file when a model configuration is
// given, the session to resume for a shared task, one retry without it when the
// session is lost.
Result<RunOutcome> run_cli_task(platform::Processes& processes, const AiTask& task, const std::string& prompt,
                                const Sender<SessionEvent>& progress, const std::optional<std::string>& session_id,
                                const std::filesystem::path& workspace, const std::optional<std::string>& command,
                                const std::optional<ModelConfig>& model,
                                std::chrono::milliseconds time_limit = CLI_RUN_TIME_LIMIT);

// Writes claude-vorrel.json for a Claude Code session start; none when the
// configuration gives no settings document.
Result<std::optional<std::filesystem::path>> write_claude_settings(const std::optional<ModelConfig>& model);

}  // namespace vorrel
