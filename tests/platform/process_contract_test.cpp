// The fake and the Linux backend start, feed, read, wait for and kill processes alike.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/contract/process_contract.h"
#include "platform/fake/process_fake.h"
#include "platform/linux/process_linux.h"

namespace vorrel::platform::contract {
namespace {

// Runs a real helper program. It offers the same static functions as FakeBackend, which lets one
// typed suite test both.
struct LinuxBackend {
  static std::unique_ptr<Processes> make() { return std::make_unique<LinuxProcesses>(); }
  static std::vector<std::string> helper(std::vector<std::string> args) {
    // The program goes in front, so the helper finds its mode in argument 1 and the mode's own
    // arguments from 2 on.
    args.insert(args.begin(), VORREL_PROCESS_HELPER);
    return args;
  }
  // Changes the environment of the test process itself, which stays changed until a call with null
  // removes the name.
  static void set_parent_env(Processes&, const std::string& name, const char* value) {
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // A pidfd turns readable when the process has ended, child of ours or not.
  static bool ended(Processes&, const std::string& id) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(id), 0));
    // ESRCH means the process is gone and already reaped, which counts as ended; any other failure
    // does not.
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    // Waits at most 10 seconds. A timeout gives 0 and an error -1, and both count as not ended.
    bool done = poll(&p, 1, 10000) == 1;
    close(fd);
    return done;
  }
  // The signal goes through the descriptor, so once that is open a reused process number can't
  // redirect it. A process already gone needs nothing.
  static void end(Processes&, const std::string& id) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(id), 0));
    if (fd < 0) return;
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    close(fd);
  }
};

// The helper's modes, written against the fake's streams.
int fake_helper(fake::FakeProcessIo& io) {
  // The returned number is the exit code. A missing mode becomes the empty string, matches none of
  // the branches and ends with 2, like an unknown one.
  const auto& a = io.argv();
  std::string mode = a.size() > 1 ? a[1] : "";
  if (mode == "echo") {
    for (;;) {
      // An empty read is the end of the input, the normal way out; a failed write ends with 3 so
      // the two can be told apart.
      std::string got = io.read_stdin();
      if (got.empty()) return 0;
      if (!io.write_stdout(got)) return 3;
    }
  }
  if (mode == "args") {
    // A zero byte ends each argument, so empty ones and ones with spaces or newlines stay
    // distinct.
    for (size_t i = 2; i < a.size(); ++i) io.write_stdout(a[i] + '\0');
    return 0;
  }
  if (mode == "exit") {
    io.write_stdout("out");
    io.write_stderr("err");
    return std::stoi(a.at(2));
  }
  if (mode == "env") {
    for (size_t i = 2; i < a.size(); ++i) {
      auto it = io.env().find(a[i]);
      // A variable set to nothing prints "NAME=" and a missing one "NAME unset".
      io.write_stdout(a[i] + (it != io.env().end() ? "=" + it->second : std::string(" unset")) + "\n");
    }
    return 0;
  }
  if (mode == "pwd") {
    io.write_stdout(io.cwd().empty() ? std::filesystem::current_path().string()
                                     : std::filesystem::canonical(io.cwd()).string());
    return 0;
  }
  auto hang = [](fake::FakeProcessIo& self) {
    self.wait_killed();
    return 0;
  };
  if (mode == "grandchild") {
    // The number goes to the output so that the reader can follow the second process; this one
    // then hangs as well, at the end of the function.
    io.write_stdout(std::to_string(io.start_in_group(hang)) + "\n");
  } else if (mode == "escape") {
    io.start_outside_group([hang](fake::FakeProcessIo& self) {
      self.write_stdout(std::to_string(self.id()) + "\n");
      return hang(self);
    });
  } else if (mode != "hang") {
    return 2;
  }
  return hang(io);
}

struct FakeBackend {
  static std::unique_ptr<Processes> make() {
    auto p = std::make_unique<fake::FakeProcesses>();
    p->add_program("helper", fake_helper);
    return p;
  }
  static std::vector<std::string> helper(std::vector<std::string> args) {
    args.insert(args.begin(), "helper");
    return args;
  }
  static void set_parent_env(Processes& p, const std::string& name, const char* value) {
    if (value) static_cast<fake::FakeProcesses&>(p).set_parent_env(name, value);
  }
  static bool ended(Processes& p, const std::string& id) {
    // The cast relies on the object having come from make() above.
    return static_cast<fake::FakeProcesses&>(p).wait_ended(std::stoi(id));
  }
  static void end(Processes& p, const std::string& id) {
    static_cast<fake::FakeProcesses&>(p).kill_process(std::stoi(id));
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ProcessContract, FakeBackend);
INSTANTIATE_TYPED_TEST_SUITE_P(Linux, ProcessContract, LinuxBackend);

}  // namespace
}  // namespace vorrel::platform::contract
