/*
 * Checks what debug_log leaves in debug.log: a time stamp before the message, line breaks inside
 * it kept, and bytes that are not UTF-8 replaced. Each test first builds a TempDataDir, then looks
 * for the log under its path. The last two tests make the log unwritable and expect the call to
 * return without touching what is there.
 */
#include "config/debug_log.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/temp_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

// Matches 15 characters, as in "[12:34:56.789] "; the concurrent test cuts off exactly that many.
const std::regex kStamp(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] )");

TEST(DebugLog, AppendsStampedLinesAndKeepsMessagesUnchanged) {
  test::TempDataDir data;
  debug_log("first");
  debug_log("two\nlines");
  auto lines = split_lines(test::read_all(data.path() / "debug.log"));
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  // match_continuous ties the match to the first character, so m.length() is where the message
  // starts.
  ASSERT_TRUE(std::regex_search(lines[0], m, kStamp, std::regex_constants::match_continuous));
  EXPECT_EQ(lines[0].substr(m.length()), "first");
  ASSERT_TRUE(std::regex_search(lines[1], m, kStamp, std::regex_constants::match_continuous));
  EXPECT_EQ(lines[1].substr(m.length()), "two");
  EXPECT_EQ(lines[2], "lines");
  auto text = test::read_all(data.path() / "debug.log");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(DebugLog, QuotedBytesThatAreNotUtf8StayText) {
  test::TempDataDir data;
  debug_log("claude stderr: BAD \xff\xfe end");
  auto text = test::read_all(data.path() / "debug.log");
  EXPECT_TRUE(is_valid_utf8(text));
  // Each bad byte becomes its own U+FFFD (EF BF BD), so two bytes give two marks.
  EXPECT_NE(text.find("BAD \xef\xbf\xbd\xef\xbf\xbd end\n"), std::string::npos);
}

TEST(DebugLog, ConcurrentCallersWriteWholeLines) {
  test::TempDataDir data;
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) debug_log(payload);
    });
  for (auto& t : threads) t.join();
  auto lines = split_lines(test::read_all(data.path() / "debug.log"));
  // 4 threads times 50 calls; interleaved writes would break the count or the text.
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) EXPECT_EQ(line.substr(15), payload);
}

TEST(DebugLog, UnwritableLogIsDroppedSilently) {
  test::TempDataDir data;
  fs::create_directory(data.path() / "debug.log");
  debug_log("dropped");
  EXPECT_TRUE(fs::is_directory(data.path() / "debug.log"));
}

TEST(DebugLog, ReadOnlyLogIsLeftUnchanged) {
  test::TempDataDir data;
  auto path = data.path() / "debug.log";
  test::write_all(path, "old\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (geteuid() != 0) {
    debug_log("dropped");
  } else {
    // Permissions do not bind root: log from a child that runs as an unprivileged user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, because after setuid the process may no longer change it. Status 2
      // marks a failed switch.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      debug_log("dropped");
      // _exit skips destructors, so the child does not run the cleanup that belongs to the
      // parent's objects.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(test::read_all(path), "old\n");
}

}  // namespace
}  // namespace vorrel
