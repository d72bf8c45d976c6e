#pragma once
// Child processes started from an argument vector (no shell unless the job is to
// run a shell command), with piped standard streams.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorrel::platform {

struct ProcessSpec {
  std::vector<std::string> argv;
  std::filesystem::path cwd;                   // empty: inherit
  std::map<std::string, std::string> set_env;  // added or replaced
  std::vector<std::string> remove_env;         // removed
  bool pipe_stdin = true;
};

struct ChildProcess {
  virtual ~ChildProcess() = default;
  // Blocking pipe I/O; a read of 0 bytes is the end of the stream.
  virtual Result<size_t> write_stdin(std::string_view bytes) = 0;
  virtual void close_stdin() = 0;
  virtual Result<size_t> read_stdout(char* buf, size_t n) = 0;
  virtual Result<size_t> read_stderr(char* buf, size_t n) = 0;
  // Exit code when the process has ended (without waiting), else none.
  virtual std::optional<int> try_wait() = 0;
  virtual int wait() = 0;
  // Ends the process and its process group; failures are ignored.
  virtual void kill() = 0;
};

struct Processes {
  virtual ~Processes() = default;
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& launch) = 0;
  // The argument vector that runs `command` through the system shell.
  virtual std::vector<std::string> shell_command(const std::string& command) = 0;
  // The full path of a program found on the search path, none when absent.
  virtual std::optional<std::filesystem::path> find_program(const std::string& name) = 0;
};

}  // namespace vorrel::platform
