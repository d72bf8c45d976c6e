/*
 * Checks how a desktop shell opens and reveals things, with scripts put first on PATH that record
 * their arguments in place of the real desktop programs. A test builds FakePrograms, makes a
 * LinuxShell over LinuxProcesses, calls open or reveal, and compares the arguments read back from
 * a file. PATH belongs to the whole test process, so the fakes must exist before the shell call
 * and stay until the arguments are read. The same fakes back the shared contract suite. The last
 * two tests use no fakes and check exit statuses and stopping with sh.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "base/thread.h"
#include "platform/contract/shell_contract.h"
#include "platform/linux/process_linux.h"
#include "platform/x11/shell_x11.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace std::chrono_literals;

namespace {

// Puts fake desktop programs first on PATH; each writes its arguments, one a line,
// to <name>.args in the folder.
struct FakePrograms {
  test::TempDir dir;
  std::string old_path;
  explicit FakePrograms(std::initializer_list<std::pair<std::string, int>> programs) {
    for (auto [name, status] : programs) {
      auto p = dir.path() / name;
      // The script writes to a temporary name and renames it at the end, because args() takes the
      // file's existence to mean that it is complete. Redirecting straight to the final name would
      // show an empty or half-written file.
      std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << dir.path().string()
                       << "/" << name << ".args.tmp\"\nmv \"" << dir.path().string() << "/" << name << ".args.tmp\" \""
                       << dir.path().string() << "/" << name << ".args\"\nexit " << status << "\n";
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    old_path = std::getenv("PATH");
    // Our folder goes in front so the fakes win over installed programs; the old entries stay
    // because the scripts need mv.
    setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  // The body runs before dir is destroyed, so PATH is put back while the folder still exists.
  ~FakePrograms() { setenv("PATH", old_path.c_str(), 1); }
  // The arguments the program got; waits for its file (the program runs detached).
  std::vector<std::string> args(const std::string& name) {
    auto p = dir.path() / (name + ".args");
    // The marker keeps a program that never ran apart from one that ran without arguments, which
    // gives an empty list.
    if (!test::eventually([&] { return std::filesystem::exists(p); }, 20s)) return {"<not started>"};
    std::ifstream in(p);
    std::vector<std::string> out;
    // An empty argument comes back as an empty string, but one with a newline in it would come
    // back as two.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace

TEST(LinuxShell, OpenPassesTheTargetAsOneArgumentWithoutAShell) {
  FakePrograms fake({{"xdg-open", 0}});
  platform::LinuxProcesses processes;
  platform::x11::LinuxShell shell(processes);
  // A shell would split this at the space and semicolon and run the substitutions; the comparison
  // below needs it back whole, as one element.
  const std::string hostile = "https://a.cn/?q=x y;touch /tmp/pwned-$(id -u)`id` 'q\"";
  ASSERT_TRUE(shell.open(hostile));
  EXPECT_EQ(fake.args("xdg-open"), (std::vector<std::string>{hostile}));
}

TEST(LinuxShell, RevealAsksTheFileManagerWithAnEncodedUri) {
  FakePrograms fake({{"gdbus", 0}});
  platform::LinuxProcesses processes;
  platform::x11::LinuxShell shell(processes);
  ASSERT_TRUE(shell.reveal("/tmp/a dir/it's 中.txt"));
  auto args = fake.args("gdbus");
  // The space becomes %20 and 中 its three UTF-8 bytes. The apostrophe must become %27, or it would
  // end the quoted string inside the list. The empty last argument is the startup id of ShowItems.
  EXPECT_EQ(args, (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                            "--object-path", "/org/freedesktop/FileManager1", "--method",
                                            "org.freedesktop.FileManager1.ShowItems",
                                            "['file:///tmp/a%20dir/it%27s%20%E4%B8%AD.txt']", ""}));
}

TEST(LinuxShell, RevealFallsBackToOpeningTheFolder) {
  // gdbus exits with 1, so reveal has to turn to xdg-open, which gets the parent folder as a plain
  // path and not as a URI.
  FakePrograms fake({{"gdbus", 1}, {"xdg-open", 0}});
  platform::LinuxProcesses processes;
  platform::x11::LinuxShell shell(processes);
  ASSERT_TRUE(shell.reveal("/tmp/some folder/x.txt"));
  EXPECT_EQ(fake.args("xdg-open"), (std::vector<std::string>{"/tmp/some folder"}));
}

namespace vorrel::platform::contract {
namespace {

// xdg-open is a recording stand-in.
struct LinuxShellBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Shell> make() { return std::make_unique<x11::LinuxShell>(processes); }
  std::vector<std::string> opened() { return programs.args("xdg-open"); }
  FakePrograms programs{{"xdg-open", 0}};
  // Declared after programs, so PATH already leads to the fake when this is built and is restored
  // only after it is gone.
  LinuxProcesses processes;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, ShellContract, LinuxShellBackend);

}  // namespace
}  // namespace vorrel::platform::contract

TEST(LinuxShell, StartReportsAMissingProgramAndWaitsForTheChild) {
  platform::LinuxProcesses processes;
  EXPECT_FALSE(platform::x11::start_detached(processes, {"/nonexistent/program-vorrel"}));
  for (auto [cmd, want] : {std::pair{"exit 3", false}, std::pair{"exit 0", true}}) {
    std::promise<std::optional<bool>> status;
    ASSERT_TRUE(platform::x11::start_detached(processes, {"sh", "-c", cmd},
                                              [&](std::optional<bool> ok) { status.set_value(ok); }));
    // The child may have ended already; the promise holds its answer until the future is taken.
    auto f = status.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), want);
  }
}

// At the quit the waiter stops waiting and tells so; what the program started is the
// user's and runs on.
TEST(LinuxShell, AStoppedWaiterReportsNoAnswerAndLeavesTheProgramRunning) {
  platform::LinuxProcesses processes;
  // exec keeps the process id, so the number printed by the shell is also that of the sleep.
  auto child = processes.spawn({.argv = {"sh", "-c", "echo $$; exec sleep 60"},
                                .in = platform::Stdio::Null,
                                .err = platform::Stdio::Null,
                                .leave_running = true});
  ASSERT_TRUE(child) << child.error().full_text();
  // Only the first line is read, byte by byte: sleep keeps the pipe open, so reading to the end
  // would block for a minute.
  std::string pid;
  char c;
  while ((*child)->read_stdout(&c, 1).value_or(0) == 1 && c != '\n') pid.push_back(c);
  ASSERT_FALSE(pid.empty());
  std::shared_ptr<platform::ChildProcess> owned(std::move(*child));

  std::stop_source quit;
  std::promise<std::optional<bool>> answer;
  auto waiter = spawn_thread("waiter", [&] {
    platform::x11::wait_for_program(
        std::move(owned), [&](std::optional<bool> ok) { answer.set_value(ok); }, quit.get_token());
  });
  ASSERT_TRUE(waiter);
  auto f = answer.get_future();
  // Without this check, a waiter that gave up at once would pass the test too.
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout) << "the program still runs";
  quit.request_stop();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // No value is neither success nor failure: the program has not ended yet.
  EXPECT_EQ(f.get(), std::nullopt);
  waiter->join();
  // Running, not a killed zombie: the state after the name in /proc/<pid>/stat.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name may itself hold spaces or parentheses, so the last ") " counts: in "71 (sleep) S 1"
  // the state is two characters after the parenthesis. An empty line, from a process already gone,
  // fails here.
  ASSERT_NE(line.rfind(") "), std::string::npos);
  EXPECT_NE(line[line.rfind(") ") + 2], 'Z') << "the handle's end left it running";
  ::kill(std::stoi(pid), SIGKILL);
  ::waitpid(std::stoi(pid), nullptr, 0);
}
