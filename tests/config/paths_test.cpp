/*
 * Covers where the data folder lies and what is created on the way. data_dir takes VORREL_DATA_DIR
 * if it is not empty, then the XDG or home folder, then the current directory, and makes the image
 * folders on each call; the other path functions create nothing. EnvVar and InDir change state of
 * the whole process and undo it at the end of their scope.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config/env_var.h"
#include "support/temp_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;

// Runs in a fresh current directory, restoring the old one afterwards.
class InDir {
 public:
  // The old directory is saved in the initializer, before the body switches away from it.
  explicit InDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  // In the tests InDir is declared after TempDataDir, so it leaves the folder before that object
  // is destroyed.
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(DataDir, VariableIsTakenUnchangedAndImageFoldersAreCreated) {
  test::TempDataDir data;
  EXPECT_EQ(data_dir(), data.path());
  EXPECT_TRUE(fs::is_directory(data.path() / "images"));
  EXPECT_TRUE(fs::is_directory(data.path() / "images" / "thumbs"));
  // A folder removed while running is created again by the next call.
  fs::remove_all(data.path() / "images");
  data_dir();
  EXPECT_TRUE(fs::is_directory(data.path() / "images" / "thumbs"));
}

TEST(DataDir, RelativeVariableIsRelativeToCurrentDirectory) {
  test::TempDataDir data;
  InDir cwd(data.home());
  EnvVar var("VORREL_DATA_DIR", "rel");
  // The path comes back relative, so what it points to changes with the current directory.
  EXPECT_EQ(data_dir(), fs::path("rel"));
  EXPECT_TRUE(fs::is_directory(data.home() / "rel" / "images" / "thumbs"));
}

TEST(DataDir, EmptyVariableFallsBackToAppDataFolder) {
  test::TempDataDir data;
  EnvVar var("VORREL_DATA_DIR", "");
  EXPECT_EQ(data_dir(), data.home() / ".local" / "share" / "Vorrel");
  EXPECT_TRUE(fs::is_directory(data.home() / ".local" / "share" / "Vorrel" / "images" / "thumbs"));

  // XDG_DATA_HOME wins over HOME; the data variable is still empty here.
  EnvVar xdg("XDG_DATA_HOME", (data.path() / "xdg").string());
  EXPECT_EQ(data_dir(), data.path() / "xdg" / "Vorrel");
}

TEST(DataDir, NoAppDataFolderMeansCurrentDirectory) {
  test::TempDataDir data;
  InDir cwd(data.path());
  EnvVar var("VORREL_DATA_DIR", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EXPECT_EQ(data_dir(), fs::path(".") / "Vorrel");
  EXPECT_TRUE(fs::is_directory(data.path() / "Vorrel" / "images" / "thumbs"));
}

TEST(DataDir, FolderThatCannotBeCreatedStillGivesThePath) {
  test::TempDataDir data;
  // A plain file in the way makes creating the folders fail; the call must neither throw nor
  // replace it.
  test::write_all(data.path() / "blocker", "a file, not a folder");
  EnvVar var("VORREL_DATA_DIR", (data.path() / "blocker").string());
  EXPECT_EQ(data_dir(), data.path() / "blocker");
  EXPECT_TRUE(fs::is_regular_file(data.path() / "blocker"));
}

TEST(DataPaths, ThumbWorkspaceAndTranscriptPaths) {
  test::TempDataDir data;
  // Thumbnails sit in a "thumbs" folder beside the image. A bare name counts as lying in ".", and
  // a trailing slash leaves no file name to append.
  struct Case {
    fs::path image, thumb;
  } cases[] = {
      {data.path() / "images" / "abc.png", data.path() / "images" / "thumbs" / "abc.png"},
      {"abc.png", fs::path(".") / "thumbs" / "abc.png"},
      {"images/", fs::path("images") / "thumbs"},
  };
  for (const auto& c : cases) EXPECT_EQ(thumb_path(c.image), c.thumb) << c.image;
  EXPECT_FALSE(fs::exists(data.path() / "images" / "thumbs" / "abc.png"));

  EXPECT_EQ(workspace_dir(42), data.path() / "workspace" / "42");
  EXPECT_EQ(workspace_dir(-5), data.path() / "workspace" / "-5");
  EXPECT_EQ(transcript_path(12), data.path() / "transcripts" / "12.json");
  EXPECT_FALSE(fs::exists(data.path() / "workspace"));
  EXPECT_FALSE(fs::exists(data.path() / "transcripts"));
}

}  // namespace
}  // namespace vorrel
