#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/x11/process_linux.h"
#include "platform/x11/shell_x11.h"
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
      std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << dir.path().string()
                       << "/" << name << ".args.tmp\"\nmv \"" << dir.path().string() << "/" << name << ".args.tmp\" \""
                       << dir.path().string() << "/" << name << ".args\"\nexit " << status << "\n";
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    old_path = std::getenv("PATH");
    setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  ~FakePrograms() { setenv("PATH", old_path.c_str(), 1); }
  // The arguments the program got; waits for its file (the program runs detached).
  std::vector<std::string> args(const std::string& name) {
    auto p = dir.path() / (name + ".args");
    for (auto end = std::chrono::steady_clock::now() + 20s; !std::filesystem::exists(p);) {
      if (std::chrono::steady_clock::now() > end) return {"<not started>"};
      std::this_thread::sleep_for(5ms);
    }
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace

TEST(LinuxShell, OpenPassesTheTargetAsOneArgumentWithoutAShell) {
  FakePrograms fake({{"xdg-open", 0}});
  platform::LinuxProcesses processes;
  platform::x11::LinuxShell shell(processes);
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
  EXPECT_EQ(args, (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                            "--object-path", "/org/freedesktop/FileManager1", "--method",
                                            "org.freedesktop.FileManager1.ShowItems",
                                            "['file:///tmp/a%20dir/it%27s%20%E4%B8%AD.txt']", ""}));
}

TEST(LinuxShell, RevealFallsBackToOpeningTheFolder) {
  FakePrograms fake({{"gdbus", 1}, {"xdg-open", 0}});
  platform::LinuxProcesses processes;
  platform::x11::LinuxShell shell(processes);
  ASSERT_TRUE(shell.reveal("/tmp/some folder/x.txt"));
  EXPECT_EQ(fake.args("xdg-open"), (std::vector<std::string>{"/tmp/some folder"}));
}

TEST(LinuxShell, StartReportsAMissingProgramAndWaitsForTheChild) {
  platform::LinuxProcesses processes;
  EXPECT_FALSE(platform::x11::start_detached(processes, {"/nonexistent/program-vorrel"}));
  for (auto [cmd, want] : {std::pair{"exit 3", false}, std::pair{"exit 0", true}}) {
    std::promise<bool> status;
    ASSERT_TRUE(platform::x11::start_detached(processes, {"sh", "-c", cmd}, [&](bool ok) { status.set_value(ok); }));
    auto f = status.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), want);
  }
}
