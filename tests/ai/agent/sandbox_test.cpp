#include "ai/agent/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
namespace fs = std::filesystem;

namespace {

// A workspace, a granted folder beside it, and a folder outside both:
//   ws/            a.txt, sub/b.txt, in_link -> ../granted/g.txt, out_link -> ../outside/secret.txt,
//                  out_dir -> ../outside
//   granted/       g.txt
//   outside/       secret.txt
//   ws-evil/       x.txt   (shares the workspace's name as a prefix)
class SandboxTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path ws, granted, outside;
  std::vector<fs::path> roots;

  void SetUp() override {
    fs::path base = fs::canonical(tmp.path());
    ws = base / "ws";
    granted = base / "granted";
    outside = base / "outside";
    fs::create_directories(ws / "sub");
    fs::create_directories(granted);
    fs::create_directories(outside);
    fs::create_directories(base / "ws-evil");
    write_all(ws / "a.txt", "a");
    write_all(ws / "sub" / "b.txt", "b");
    write_all(granted / "g.txt", "g");
    write_all(outside / "secret.txt", "secret");
    write_all(base / "ws-evil" / "x.txt", "x");
    fs::create_symlink("../granted/g.txt", ws / "in_link");
    fs::create_symlink("../outside/secret.txt", ws / "out_link");
    fs::create_directory_symlink("../outside", ws / "out_dir");
    roots = allowed_roots({granted}, ws);
  }
};

struct ResolveCase {
  const char* path;  // "$" stands for the temp folder
  bool for_write;
  const char* expect;  // a path under "$", or an error text ending in the path as written
};

TEST_F(SandboxTest, ResolvesInsideTheRootsAndRefusesEverythingElse) {
  const std::string base = fs::canonical(tmp.path()).string();
  auto sub = [&](std::string s) {
    for (size_t at = s.find('$'); at != std::string::npos; at = s.find('$')) s.replace(at, 1, base);
    return s;
  };
  const ResolveCase cases[] = {
      // reading
      {"a.txt", false, "$/ws/a.txt"},
      {"sub/../a.txt", false, "$/ws/a.txt"},
      {"", false, "$/ws"},
      {"$/granted/g.txt", false, "$/granted/g.txt"},
      {"in_link", false, "$/granted/g.txt"},
      {"../outside/secret.txt", false, "路径越界（仅允许工作区与授权目录内）: ../outside/secret.txt"},
      {"$/outside/secret.txt", false, "路径越界（仅允许工作区与授权目录内）: $/outside/secret.txt"},
      {"$/ws-evil/x.txt", false, "路径越界（仅允许工作区与授权目录内）: $/ws-evil/x.txt"},
      {"out_link", false, "路径越界（仅允许工作区与授权目录内）: out_link"},
      {"out_dir/secret.txt", false, "路径越界（仅允许工作区与授权目录内）: out_dir/secret.txt"},
      {"missing.txt", false, "路径无效: missing.txt"},
      // writing
      {"new.txt", true, "$/ws/new.txt"},
      {"sub/new.txt", true, "$/ws/sub/new.txt"},
      {"$/granted/new.txt", true, "$/granted/new.txt"},
      {"nosuch/new.txt", true, "路径无效: nosuch/new.txt"},
      {"../new.txt", true, "路径越界（仅允许工作区与授权目录内）: ../new.txt"},
      {"out_dir/new.txt", true, "路径越界（仅允许工作区与授权目录内）: out_dir/new.txt"},
      {"$/outside/new.txt", true, "路径越界（仅允许工作区与授权目录内）: $/outside/new.txt"},
      // The last component is not resolved for writing: the writer refuses the link.
      {"out_link", true, "$/ws/out_link"},
      {"sub/", true, "$/ws/sub"},
      {"sub/..", true, "路径无文件名"},
      {"/", true, "路径无父目录"},
  };
  for (const auto& c : cases) {
    auto got = resolve_in_sandbox(sub(c.path), roots, c.for_write);
    std::string text = got ? got->string() : got.error().full_text();
    EXPECT_EQ(text, sub(c.expect)) << c.path << (c.for_write ? " (write)" : " (read)");
  }
}

TEST_F(SandboxTest, RootsAreTheWorkspaceThenTheGrantedFoldersWithDuplicates) {
  auto r = allowed_roots({granted, outside, granted}, ws);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], ws);
  EXPECT_EQ(r[1], granted);
  EXPECT_EQ(r[2], outside);
  EXPECT_EQ(r[3], granted);
}

TEST_F(SandboxTest, AHardLinkInsideIsInsideByPath) {
  // The path decides for reading; the writer refuses the extra link (files test).
  fs::create_hard_link(outside / "secret.txt", ws / "hard.txt");
  auto got = resolve_in_sandbox("hard.txt", roots, false);
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(*got, ws / "hard.txt");
}

TEST_F(SandboxTest, ARootThatCannotBeCanonicalizedIsComparedAsGiven) {
  auto r = allowed_roots({outside / "gone"}, ws);
  auto got = resolve_in_sandbox((outside / "secret.txt").string(), r, false);
  EXPECT_FALSE(got);
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b", "/a"));
  EXPECT_TRUE(path_within("/a", "/a"));
  EXPECT_TRUE(path_within("/a/b", "/a/"));
  EXPECT_FALSE(path_within("/ab", "/a"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_TRUE(path_within("/x/y", "/"));
  EXPECT_FALSE(path_within("a/b", "/a"));
}

struct DangerCase {
  const char* command;
  bool dangerous;
};

TEST(DangerousCommand, Table) {
  const DangerCase cases[] = {
      {"del /S /Q build", true},
      {"rd /s build", true},
      {"C:\\Windows\\System32\\format.com d:", true},
      {"echo hi & rm -rf x", true},
      {"del ..\\a.txt", true},
      {"del -r x", true},
      {"shutdown /a", true},
      {"del build.log", false},
      {"RD build", false},
      {"git status", false},
      {"dir | more", false},
      {"echo format", false},
      {"RM file", true},
      {"/usr/bin/rm x", true},
      {"rm.exe.exe x", true},
      {"mkfs.ext4 /dev/sdb", false},  // the program name is "mkfs.ext4"
      {"ls && mkfs /dev/sdb", true},
      {"ls || rm x", true},
      {"ls; fdisk -l", true},
      {"echo ok\ndiskpart", true},
      {"  deltree.bat  x", true},
      {"erase *.tmp", true},
      {"rmdir \\\\server\\share", true},
      {"rmdir C:\\temp", true},
      {"rmdir build", false},
      {"del -f x", false},
      {"rmdir --recursive x", true},
      {"", false},
      {";;&&||", false},
      {"echo rm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dangerous_command(c.command), c.dangerous) << c.command;
}

}  // namespace
