#pragma once
// Child processes started from an argument vector (never through a shell, unless
// the job is to run a shell command: see shell_command), each in a process group of
// its own, with a working folder and an environment set explicitly.
//
// Threads: one ChildProcess may be used from several threads at once by this rule:
//   - write_stdin and close_stdin from one thread at a time (the writer);
//   - read_stdout from one thread at a time, read_stderr from one thread at a time
//     (the two may be different threads, and different from the writer);
//   - kill, try_wait and wait from any thread, at any time, also during the calls above;
//   - the destructor only once no other call on the object is running.
// Never write a large input while nobody reads the outputs: a full pipe blocks the
// writer and the child alike.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorrel::platform {

// Where a standard stream of the child goes: a pipe to us, or nowhere (the null device).
enum class Stdio : uint8_t { Pipe, Null };

struct ProcessLaunch {
  // argv[0] is the program: a path when it holds a '/', else a name searched on the
  // PATH of the child's environment (the parent's PATH when that has none).
  std::vector<std::string> argv;
  std::filesystem::path cwd;  // empty: the parent's working folder
  // The child's environment: the parent's (or none at all when `clean_env`), minus
  // `remove_env`, then with `set_env` added or replaced.
  bool clean_env = false;
  std::vector<std::string> remove_env;
  std::map<std::string, std::string> set_env;
  Stdio in = Stdio::Pipe;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // A program handed over to the user (xdg-open and the browser it starts): dropping
  // its ChildProcess leaves it running instead of ending its group.
  bool leave_running = false;
};

// How a process ended. `code` is none when it was ended by a signal (then `signal`
// says which), as a killed process has no exit code.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// The message of the error a read or write gives once kill() was called.
inline constexpr std::string_view PROCESS_STOPPED = "进程已停止";

struct ChildProcess {
  // Kills the process group if the process was not waited for, and reaps it (unless
  // it was launched to be left running).
  virtual ~ChildProcess() = default;

  // Writes all of `bytes` (blocking while the pipe is full). Fails when the child no
  // longer reads its input, when stdin is closed or not piped, and once kill() was called.
  virtual Result<void> write_stdin(std::string_view bytes) = 0;
  // The child sees the end of its input. Idempotent.
  virtual void close_stdin() = 0;

  // Blocks until some output is there and reads up to `n` bytes of it; 0 is the end
  // of the stream (also for a stream that is not piped). Once kill() was called a
  // read returns what is already buffered and then 0, even when a process outside
  // the group still holds the pipe open.
  virtual Result<size_t> read_stdout(char* buf, size_t n) = 0;
  virtual Result<size_t> read_stderr(char* buf, size_t n) = 0;

  // How the process ended, without waiting; none while it runs.
  virtual std::optional<ExitStatus> try_wait() = 0;
  // Blocks until the process has ended.
  virtual ExitStatus wait() = 0;
  // The same, or none as soon as `stop` is requested (the process runs on).
  virtual std::optional<ExitStatus> wait(const std::stop_token& stop) = 0;
  // Ends the process and every process in its group at once (a hard kill), and wakes
  // every blocked read and write. Failures are ignored; calling it again does nothing.
  virtual void kill() = 0;
};

struct Processes {
  virtual ~Processes() = default;
  // Starts the process. Fails with the reason when the program cannot be found or
  // run, the working folder cannot be entered, or an argument, an environment name or
  // value, or the folder holds a 0 byte (or a name is empty or holds '=').
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch) = 0;
  // The argument vector that runs `command` through the system shell, for the jobs
  // whose job it is to run a shell command (the agent's shell tool); nothing else
  // uses a shell.
  virtual std::vector<std::string> shell_command(const std::string& command) = 0;
  // The full path of a program found on the parent's search path (or, for a name with
  // a '/', that file when it is executable); none when absent.
  virtual std::optional<std::filesystem::path> find_program(const std::string& name) = 0;
};

// The message spawn fails with; the reason is its cause.
inline constexpr std::string_view PROCESS_START_FAILED = "无法启动进程";

// The launch's strings checked for 0 bytes and bad environment names; backends call
// it first, so that every backend refuses the same launches with the same error.
Result<void> check_launch(const ProcessLaunch& launch);

}  // namespace vorrel::platform
