// Folders kept while a process runs: those of processes that ended go at the next
// start, nothing else does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_folders.h"
#include "platform/support/child_process.h"
#include "support/temp_dir.h"

namespace vorrel::platform {
namespace {

namespace fs = std::filesystem;

// The number of a process that has ended (and been reaped).
int ended_pid() {
  // Waiting for the child reaps it, so its number no longer names a process. ASSERT needs a
  // function returning void, so a failure here is only recorded and the number is returned anyway.
  test::ChildProcess child({"true"});
  EXPECT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0);
  return child.pid();
}

TEST(ProcessFolders, OnlyFoldersOfEndedProcessesGo) {
  test::TempDir base;
  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(getpid());
  // A live process other than this one, to show that folders are kept for any running process and
  // not just for the caller.
  const std::string parent = std::to_string(getppid());
  struct Case {
    std::string name;
    enum { Folder, File, Link } kind;
    bool stays;
  };
  // To go, an entry must be a real folder, start with the given prefix and a dash, and name no
  // living process. Each row that stays breaks one of these.
  const std::vector<Case> cases = {
      {"vorrel-tray-" + dead + "-a1B2c3", Case::Folder, false},
      {"vorrel-tray-Zx81Qe", Case::Folder, false},  // named before folders carried their process
      {"vorrel-tray-" + self + "-mine", Case::Folder, true},
      {"vorrel-tray-" + parent + "-live", Case::Folder, true},
      {"vorrel-tray-" + dead + "-file", Case::File, true},
      {"vorrel-tray-" + dead + "-link", Case::Link, true},
      {"vorrel-pdf-" + dead + "-x", Case::Folder, true},
      {"vorrel-tray", Case::Folder, true},
  };
  // Lies outside the scanned folder; its file would be lost if the removal followed the link.
  test::TempDir target;
  test::write_all(target.path() / "keep", "k");
  for (const Case& c : cases) {
    fs::path p = base.path() / c.name;
    if (c.kind == Case::Folder) {
      fs::create_directory(p);
      // The folders are not empty, so removing them has to take their contents too.
      test::write_all(p / "vorrel-0.png", "png");
    } else if (c.kind == Case::File) {
      test::write_all(p, "f");
    } else {
      fs::create_directory_symlink(target.path(), p);
    }
  }
  // Two rows are folders that don't stay: the one with the ended process's number and the one with
  // no number.
  EXPECT_EQ(remove_stale_process_folders(base.path(), "vorrel-tray"), 2u);
  // symlink_status looks at the link itself, not at the folder it points to.
  for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(base.path() / c.name)), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(target.path() / "keep"));
}

TEST(ProcessFolders, AFolderIsMadeForThisProcessAfterTheStaleOnesGo) {
  test::TempDir base;
  const fs::path stale = base.path() / ("vorrel-tray-" + std::to_string(ended_pid()) + "-old");
  fs::create_directory(stale);

  auto made = make_process_folder(base.path(), "vorrel-tray");
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(made->parent_path(), base.path());
  // The number in the name is what a later start goes by to tell whether the folder is still in
  // use.
  EXPECT_TRUE(made->filename().string().starts_with("vorrel-tray-" + std::to_string(getpid()) + "-"));
  struct stat st {};
  ASSERT_EQ(stat(made->c_str(), &st), 0);
  // The mask drops the file type bits; what is left gives access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second one of the same process is its own, and the first stays.
  auto second = make_process_folder(base.path(), "vorrel-tray");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *made);
  EXPECT_TRUE(fs::is_directory(*made));

  // The base folder is not created on demand: a missing one is an error.
  EXPECT_FALSE(make_process_folder(base.path() / "missing", "vorrel-tray"));
}

}  // namespace
}  // namespace vorrel::platform
