// What only the Linux backend does: the shell helper, the PATH searches, what the
// child inherits, and reaping.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/contract/process_contract.h"
#include "platform/linux/process_linux.h"
#include "support/temp_dir.h"

namespace vorrel::platform {
namespace {

using contract::read_to_end;

std::filesystem::path helper_path() { return VORREL_PROCESS_HELPER; }

TEST(LinuxProcesses, ShellCommandRunsThroughTheShell) {
  LinuxProcesses procs;
  auto argv = procs.shell_command("printf '%s|' \"$((6 * 7))\" 'a b'");
  EXPECT_EQ(argv.at(0), "/bin/sh");
  auto c = procs.spawn({.argv = argv});
  ASSERT_TRUE(c) << c.error().full_text();
  EXPECT_EQ(read_to_end(**c), "42|a b|");
  EXPECT_EQ((*c)->wait().code, 0);
}

TEST(LinuxProcesses, ProgramsAreFoundOnTheChildsPathAndAbsolutePathsOnly) {
  test::TempDir dir;
  std::filesystem::copy_file(helper_path(), dir.path() / "vorrel-helper-copy");
  LinuxProcesses procs;

  // The child's PATH decides where a bare name is looked for.
  auto c = procs.spawn({.argv = {"vorrel-helper-copy", "exit", "5"}, .set_env = {{"PATH", dir.path().string()}}});
  ASSERT_TRUE(c) << c.error().full_text();
  EXPECT_EQ((*c)->wait().code, 5);
  EXPECT_FALSE(procs.spawn({.argv = {"vorrel-helper-copy"}, .set_env = {{"PATH", "/usr/bin:/bin"}}}));

  // Relative and empty entries are skipped: the working folder must not pick the program.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto relative = procs.spawn({.argv = {"vorrel-helper-copy"}, .set_env = {{"PATH", ".::bin"}}});
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(relative);

  // find_program searches our own PATH.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", ("relative:" + dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(procs.find_program("vorrel-helper-copy"), dir.path() / "vorrel-helper-copy");
  auto sh = procs.find_program("sh");
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(procs.find_program(helper_path().string()), helper_path());
  EXPECT_EQ(procs.find_program((dir.path() / "missing").string()), std::nullopt);
  EXPECT_EQ(procs.find_program(dir.path().string()), std::nullopt);  // a folder is no program
}

TEST(LinuxProcesses, ChildGetsNoDescriptorsButItsStreams) {
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a careless library would
  ASSERT_GE(leaked, 0);
  LinuxProcesses procs;
  auto c = procs.spawn({.argv = {helper_path().string(), "fds"}});
  close(leaked);
  ASSERT_TRUE(c) << c.error().full_text();
  EXPECT_EQ(read_to_end(**c), "0");
  (*c)->wait();
}

// Our children that have ended but were not reaped.
int zombie_children() {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == getpid()) ++n;
  }
  if (d) closedir(d);
  return n;
}

TEST(LinuxProcesses, NoZombiesHoweverTheChildIsLeft) {
  LinuxProcesses procs;
  for (int how = 0; how < 4; ++how) {
    SCOPED_TRACE(how);
    auto c = procs.spawn({.argv = {helper_path().string(), how < 2 ? "exit" : "hang", "0"}});
    ASSERT_TRUE(c);
    if (how == 0) read_to_end(**c);  // ended, never waited for
    if (how == 1) (*c)->wait();
    if (how == 2) (*c)->kill();  // killed, never waited for
    // how == 3: still running when dropped
  }
  EXPECT_EQ(zombie_children(), 0);
}

// A program that writes and ends at once, read while a second thread waits for its end
// and then kills its group (as the command-line runs do): what it wrote is read every
// time, also when its end comes between a read that found the pipe empty and the next.
TEST(LinuxProcesses, WhatAProgramWroteJustBeforeItsEndIsReadEveryTime) {
  LinuxProcesses procs;
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    auto c = procs.spawn({.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(c) << c.error().full_text();
    ChildProcess& child = **c;
    std::string err;
    std::thread reader([&] { err = read_to_end(child, true); });
    std::thread reaper([&] {
      child.wait();
      child.kill();
    });
    const std::string out = read_to_end(child);
    reaper.join();
    reader.join();
    if (out != "out\n" || err != "err\n") ++lost;
  }
  EXPECT_EQ(lost, 0);
}

TEST(LinuxProcesses, AMissingFolderIsNamed) {
  LinuxProcesses procs;
  auto c = procs.spawn({.argv = {helper_path().string(), "pwd"}, .cwd = "/nonexistent/vorrel"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().full_text(), "无法启动进程: /nonexistent/vorrel: 工作目录不存在");
}

}  // namespace
}  // namespace vorrel::platform
