#pragma once
// Child processes without processes: each "program" is a function a test registers,
// run on a thread of its own with in-memory pipes that block and end as real pipes
// do (64 KiB each), in process groups that kill() ends together. Every member
// function may be called from any thread (ChildProcess by the rule in process.h).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vorrel::platform::fake {

struct FakeWorld;
struct FakeMember;
class FakeProcessIo;

// The body of a fake program; its return value is the exit code. It must return soon
// once one of its stream calls fails or killed() holds (a fake cannot be forced).
using FakeProgram = std::function<int(FakeProcessIo&)>;

// What a fake program sees of itself: the launch and its standard streams.
class FakeProcessIo {
 public:
  const std::vector<std::string>& argv() const { return argv_; }
  const std::filesystem::path& cwd() const { return cwd_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  // This process's id in the fake (for wait_ended and kill_process).
  int id() const;
  // Some input, blocking until there is some; empty at the end of the input, and once killed.
  std::string read_stdin(size_t max = 65536);
  // Blocks while the pipe is full; false when nobody reads it any more, or once killed.
  // A stream that is not piped takes everything.
  bool write_stdout(std::string_view bytes);
  bool write_stderr(std::string_view bytes);
  bool killed() const;
  // Blocks until this process is killed.
  void wait_killed();
  // Starts another process that shares these streams (holding the outputs open
  // while it runs): in this process's group, so killed with it, or outside it, so
  // that only FakeProcesses::kill_process ends it. Returns its id.
  int start_in_group(FakeProgram program);
  int start_outside_group(FakeProgram program);

 private:
  friend struct FakeWorld;
  FakeProcessIo(std::shared_ptr<FakeWorld> world, std::shared_ptr<FakeMember> self, const ProcessLaunch& launch,
                std::map<std::string, std::string> env);
  std::shared_ptr<FakeWorld> world_;
  std::shared_ptr<FakeMember> self_;
  std::vector<std::string> argv_;
  std::filesystem::path cwd_;
  std::map<std::string, std::string> env_;
};

struct FakeProcesses : Processes {
  FakeProcesses();
  // Kills every process still running, then ends their threads.
  ~FakeProcesses() override;

  // Starts the registered program named by argv[0] (its name or its find_program
  // path); an unknown program fails as a missing one would.
  Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch) override;
  std::vector<std::string> shell_command(const std::string& command) override;
  // "/fake/bin/<name>" for a registered program.
  std::optional<std::filesystem::path> find_program(const std::string& name) override;

  // --- scripting ---
  void add_program(const std::string& name, FakeProgram program);
  // The environment the fake children inherit (empty at first).
  void set_parent_env(const std::string& name, const std::string& value);
  // Every launch given to spawn, in order (refused ones too).
  std::vector<ProcessLaunch> launches();
  // True once the process with this id has ended, waiting up to `timeout`.
  bool wait_ended(int id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Kills one process by id (also one outside any group).
  void kill_process(int id);

 private:
  std::shared_ptr<FakeWorld> world_;
};

}  // namespace vorrel::platform::fake
