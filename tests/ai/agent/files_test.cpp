// The file access that follows no link, on real files, links and folders.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ai/agent/sandbox.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
namespace fs = std::filesystem;

namespace {

class NoFollowFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path ws, outside;
  void SetUp() override {
    fs::path base = fs::canonical(tmp.path());
    ws = base / "ws";
    outside = base / "outside";
    fs::create_directories(ws / "sub");
    fs::create_directories(outside);
    write_all(outside / "secret.txt", "secret");
  }
};

TEST_F(NoFollowFiles, WritesCreateAndReplaceRegularFiles) {
  ASSERT_TRUE(platform::write_file_no_follow(ws / "sub" / "n.txt", "one"));
  ASSERT_TRUE(platform::write_file_no_follow(ws / "sub" / "n.txt", "2"));
  EXPECT_EQ(read_all(ws / "sub" / "n.txt"), "2");
  auto r = platform::read_file_no_follow(ws / "sub" / "n.txt", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "2");
  EXPECT_FALSE(r->truncated);
}

TEST_F(NoFollowFiles, WritesRefuseLinksAsTheLastComponent) {
  fs::create_symlink(outside / "secret.txt", ws / "link");
  fs::create_symlink(outside / "not-yet.txt", ws / "dangling");
  fs::create_hard_link(outside / "secret.txt", ws / "hard");

  auto via_link = platform::write_file_no_follow(ws / "link", "pwned");
  ASSERT_FALSE(via_link);
  EXPECT_NE(via_link.error().full_text().find("不跟随符号链接"), std::string::npos);
  auto via_dangling = platform::write_file_no_follow(ws / "dangling", "pwned");
  EXPECT_FALSE(via_dangling);
  auto via_hard = platform::write_file_no_follow(ws / "hard", "pwned");
  ASSERT_FALSE(via_hard);
  EXPECT_NE(via_hard.error().full_text().find("硬链接"), std::string::npos);

  EXPECT_EQ(read_all(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "not-yet.txt"));
}

TEST_F(NoFollowFiles, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  // The sandbox accepts ws/sub/x.txt; then sub is replaced by a link to the outside
  // folder before the write opens the path.
  auto resolved = resolve_in_sandbox("sub/x.txt", allowed_roots({}, ws), true);
  ASSERT_TRUE(resolved) << resolved.error().full_text();
  fs::remove_all(ws / "sub");
  fs::create_directory_symlink(outside, ws / "sub");

  auto w = platform::write_file_no_follow(*resolved, "pwned");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().full_text().find("不跟随符号链接"), std::string::npos) << w.error().full_text();
  EXPECT_FALSE(fs::exists(outside / "x.txt"));

  // The same swap for a file that was checked for reading.
  write_all(ws / "inner.txt", "inner");
  auto checked = resolve_in_sandbox("inner.txt", allowed_roots({}, ws), false);
  ASSERT_TRUE(checked) << checked.error().full_text();
  fs::remove(ws / "inner.txt");
  fs::create_symlink(outside / "secret.txt", ws / "inner.txt");
  EXPECT_FALSE(platform::read_file_no_follow(*checked, 100));
  EXPECT_FALSE(platform::write_file_no_follow(*checked, "pwned"));
  EXPECT_EQ(read_all(outside / "secret.txt"), "secret");
}

TEST_F(NoFollowFiles, ReadsStopAtTheCap) {
  write_all(ws / "big.txt", std::string(1000, 'x'));
  auto r = platform::read_file_no_follow(ws / "big.txt", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, std::string(10, 'x'));
  EXPECT_TRUE(r->truncated);
  auto exact = platform::read_file_no_follow(ws / "big.txt", 1000);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
}

TEST_F(NoFollowFiles, AFifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(platform::read_file_no_follow(ws / "fifo", 100));
  EXPECT_FALSE(platform::write_file_no_follow(ws / "fifo", "x"));
  auto kind = platform::node_kind_no_follow(ws / "fifo");
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, platform::NodeKind::Other);
}

TEST_F(NoFollowFiles, KindsAndListings) {
  fs::create_symlink(outside, ws / "dirlink");
  write_all(ws / "f", "");
  EXPECT_EQ(platform::node_kind_no_follow(ws).value(), platform::NodeKind::Directory);
  EXPECT_EQ(platform::node_kind_no_follow(ws / "f").value(), platform::NodeKind::File);
  EXPECT_EQ(platform::node_kind_no_follow(ws / "dirlink").value(), platform::NodeKind::Link);
  EXPECT_EQ(platform::node_kind_no_follow("/").value(), platform::NodeKind::Directory);
  EXPECT_FALSE(platform::node_kind_no_follow(ws / "dirlink" / "secret.txt"));
  EXPECT_FALSE(platform::list_dir_no_follow(ws / "dirlink"));

  auto names = platform::list_dir_no_follow(ws);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"dirlink", "f", "sub"}));
  auto empty = platform::list_dir_no_follow(ws / "sub");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
