/*
 * Exercises whole-file reads and writes against a fresh temporary folder in each test. Most tests
 * write a file, call one helper, then look at both the content and the folder, since a replacement
 * that left its temporary file behind would still read back correctly.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_dir.h"

using namespace vorrel;

TEST(Fs, AtomicWriteReplacesWholeFileAndLeavesNoTemp) {
  test::TempDir dir;
  auto p = dir.path() / "f.json";
  ASSERT_TRUE(write_file_atomic(p, "first, longer content"));
  ASSERT_TRUE(write_file_atomic(p, "second"));
  EXPECT_EQ(*read_file(p), "second");
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++n;
  // A leftover temporary file would make this 2.
  EXPECT_EQ(n, 1);
}

TEST(Fs, WriteIntoMissingFolderFailsWithReason) {
  test::TempDir dir;
  auto r = write_file_atomic(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("无法写入"), std::string::npos);
}

TEST(Fs, ReadRefusesFilesOverTheCapAndFolders) {
  test::TempDir dir;
  test::write_all(dir.path() / "big", std::string(1000, 'x'));
  // The cap is inclusive: 1000 bytes fail under 999 and pass under 1000.
  EXPECT_FALSE(read_file(dir.path() / "big", 999));
  EXPECT_TRUE(read_file(dir.path() / "big", 1000));
  EXPECT_FALSE(read_file(dir.path()));
  EXPECT_FALSE(read_file(dir.path() / "none"));
}

TEST(Fs, KeepAsideMovesTheFileAway) {
  test::TempDir dir;
  auto p = dir.path() / "config.json";
  test::write_all(p, "{broken");
  auto moved = keep_aside(p);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(test::read_all(*moved), "{broken");
  EXPECT_NE(moved->filename().string().find("config.json.bad-"), std::string::npos);
}

TEST(Fs, AtomicWriteWithPermsReplacesAWorldReadableFile) {
  test::TempDir dir;
  auto p = dir.path() / "private.json";
  test::write_all(p, "old");
  fs::permissions(p, fs::perms::all);
  ASSERT_TRUE(write_file_atomic(p, "secret-free text", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(test::read_all(p), "secret-free text");
  // The old file had every permission bit set, so this also shows that its mode isn't carried over
  // to the replacement.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
