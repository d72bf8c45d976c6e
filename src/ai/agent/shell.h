#pragma once
// The Bash tool's command: the system shell runs it in the workspace, with empty
// input, its two outputs captured up to a bound, and a time limit after which its
// whole process group is ended and reaped; a stop ends it the same way at once.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "ai/agent/tools.h"
#include "base/channel.h"
#include "base/error.h"
#include "platform/process.h"

namespace vorrel {

// Most bytes kept of each output stream: enough for BASH_OUTPUT_MAX_CHARS characters
// and one more, so that a longer output is known to be longer. The rest is read and
// dropped, so the command never blocks on a full pipe.
inline constexpr size_t BASH_STREAM_MAX_BYTES = (BASH_OUTPUT_MAX_CHARS + 1) * 4;

// What became of one command.
struct ShellReport {
  enum class Kind : uint8_t { Exited, TimedOut, StartFailed, Stopped };
  Kind kind = Kind::Exited;
  platform::ExitStatus status;
  std::string out, err;
  bool out_cut = false, err_cut = false;  // more was written than kept
  std::string start_error;
};

// Runs one command to its end, its time limit or the stop of `stop`, and sends one
// report on the shell_output_channel. When the shell has ended, whatever it left
// running in its group is ended too, so that no process of a finished call keeps
// running.
void shell_tool_thread(Sender<ShellReport> shell_output, std::string command, std::filesystem::path workspace,
                       platform::Processes& processes, std::chrono::milliseconds timeout, std::stop_token stop);

// The tool result of a report; a stopped command has none (the turn ends).
ToolOutput shell_tool_output(const ShellReport& report);

// Runs the command on a shell_tool_thread and waits for its report. Error: "已中断"
// when `stop` ended it.
Result<ToolOutput> run_bash_command(const std::string& command, const std::filesystem::path& workspace,
                                    platform::Processes* processes, std::chrono::milliseconds timeout,
                                    std::stop_token stop = {});

}  // namespace vorrel
