/*
 * Checks what a save leaves behind when its process dies, and which files the clean-up may delete.
 * The save runs in a child process, so that killing it doesn't end the tests. The first test saves
 * normally, kills a second save at its rename, then cleans up and parses the surviving file. The
 * second test lays out names that nearly match and compares what remove_save_leftovers reports
 * with what is still on disk.
 */
#include "config/stored_file.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/fake/secret_fake.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vorrel {
namespace {

namespace fs = std::filesystem;

// Runs the saving child with `tasks` tasks; gives its wait status.
int run_save_child(int tasks, bool kill_at_rename) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (kill_at_rename) env.emplace_back("VORREL_TEST_KILL_AT_RENAME=1");
  std::vector<char*> envp;
  // The pointers are taken only once env is complete, since adding a string could move the others
  // and leave these pointing at freed memory. Copying the environment also passes the test's data
  // directory on to the child.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VORREL_SAVE_CHILD, count = std::to_string(tasks);
  char* argv[] = {program.data(), count.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  // The status is the raw one from waitpid: 0 means a normal exit with code 0, and anything else
  // needs the W macros to be read.
  waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order isn't fixed, so the names are sorted before being compared with a list.
  std::sort(out.begin(), out.end());
  return out;
}

// A save killed at its rename leaves the whole old file and a temporary; the next
// start removes the temporary and reads the old file as it was.
TEST(SaveLeftovers, ASaveKilledAtTheRenameLeavesTheOldFileWholeAndItsTemporaryGoes) {
  test::TempDataDir data;
  ASSERT_EQ(run_save_child(3, false), 0);
  const std::string before = test::read_all(data.path() / "config.json");

  // The task count differs from the first save, so a file that had been replaced or half written
  // would not equal the old text.
  const int status = run_save_child(10004, true);
  // WTERMSIG has a meaning only after WIFSIGNALED holds. A child that ended normally stops the
  // test here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(test::read_all(data.path() / "config.json"), before);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(data.path()))
    if (is_save_temporary_of(e.path().filename().string(), "config.json")) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_GT(fs::file_size(left[0]), 1000000u);  // the 10,004 tasks it was writing

  EXPECT_EQ(remove_save_leftovers(data.path()), left);
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_EQ(test::read_all(data.path() / "config.json"), before);
  platform::fake::FakeSecret secret;
  auto config = parse_config(before, secret);
  ASSERT_TRUE(config) << config.error().full_text();
  // The three tasks of the first save are there on top of the default ones, and none of the
  // 10,004.
  EXPECT_EQ(config->tasks.size(), default_config().tasks.size() + 3);
}

TEST(SaveLeftovers, OnlyTheProgramsOwnTemporariesAreRemoved) {
  test::TempDataDir data;
  const fs::path d = data.path();
  fs::create_directories(d / "transcripts");
  fs::create_directories(d / "images" / "thumbs");
  fs::create_directories(d / "config.json.tmp-7-7");  // a folder, whatever its name
  // Each name is a file the program saves, then .tmp-, a number, a dash and a number.
  const std::vector<std::string> removed = {
      "config.json.tmp-12345-1",          "sessions.json.tmp-1-0",
      "api_sessions.json.tmp-99999-12",   "opencode-vorrel.json.tmp-3-4",
      "claude-vorrel.json.tmp-3-5",       "transcripts/42.json.tmp-5-6",
      "images/1700000000_ab.png.tmp-8-9", "images/thumbs/1700000000_ab.png.tmp-8-10",
  };
  // Near misses, each failing in one part: "x" isn't a number, "tmp-1-" lacks the second one,
  // notes.json isn't a known file, a transcript's name must be digits, and an image must be a
  // .png.
  const std::vector<std::string> kept = {
      "config.json",
      "config.json.bad-1700000000",
      "config.json.tmp-x-1",
      "config.json.tmp-1-",
      "config.json.tmp-1",
      "notes.json.tmp-1-1",
      "history.db",
      "debug.log",
      "transcripts/42.json",
      "transcripts/ab.json.tmp-1-1",
      "transcripts/.json.tmp-1-1",
      "images/a.png",
      "images/a.jpg.tmp-1-1",
      "images/thumbs/a.png",
  };
  for (const auto& n : removed) test::write_all(d / n, "x");
  for (const auto& n : kept) test::write_all(d / n, "x");
  // The name alone would qualify, so this shows that the kind of entry is checked without
  // following the link.
  fs::create_symlink(d / "config.json", d / "sessions.json.tmp-2-2");  // a link is not ours

  auto gone = remove_save_leftovers(d);
  std::vector<std::string> gone_names;
  for (const auto& p : gone) gone_names.push_back(fs::relative(p, d).string());
  std::sort(gone_names.begin(), gone_names.end());
  auto want = removed;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(gone_names, want);
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(d / n)) << n;
  EXPECT_TRUE(fs::is_directory(d / "config.json.tmp-7-7"));
  EXPECT_TRUE(fs::is_symlink(d / "sessions.json.tmp-2-2"));
  EXPECT_EQ(names_in(d / "images" / "thumbs"), std::vector<std::string>{"a.png"});
  // A missing folder gives an empty list and no exception.
  EXPECT_TRUE(remove_save_leftovers(d / "missing").empty());
}

}  // namespace
}  // namespace vorrel
