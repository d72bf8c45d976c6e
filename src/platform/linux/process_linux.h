#pragma once
// Child processes on Linux: posix_spawn from an argument vector into a new process
// group, pipes whose reads and writes a kill wakes, reaping without races between
// the waiting and the killing thread.
#include "platform/process.h"

namespace vorrel::platform {

struct LinuxProcesses : Processes {
  Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch) override;
  std::vector<std::string> shell_command(const std::string& command) override;
  std::optional<std::filesystem::path> find_program(const std::string& name) override;
};

}  // namespace vorrel::platform
