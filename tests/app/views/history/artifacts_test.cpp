// The files an entry's runs produced: the walk of the working folder (its order,
// bounds and links), the merge with the conversation's and the runs' paths, the cache,
// and the 产物 tab drawn from them.
#include "app/views/history/artifacts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "gui_panels_fixture.h"

using namespace vorrel;
namespace fs = std::filesystem;
using test::PanelFixture;

namespace {

void touch(const fs::path& p, int age_secs = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_secs));
}

std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

}  // namespace

TEST(ArtifactWalk, NewestFirstWithoutTranscriptsAndStableOnEqualTimes) {
  test::TempDir d;
  touch(d.path() / "old.txt", 300);
  touch(d.path() / "sub" / "new.txt", 10);
  touch(d.path() / "sub" / "deeper" / "mid.txt", 100);
  touch(d.path() / "transcript.json", 1);
  touch(d.path() / "sub" / "transcript.json", 1);
  EXPECT_EQ(names(list_files_recursive(d.path())), (std::vector<std::string>{"new.txt", "mid.txt", "old.txt"}));
  // Equal times keep the walk's order.
  test::TempDir e;
  const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(50);
  for (const char* n : {"a", "b", "c"}) {
    touch(e.path() / n);
    fs::last_write_time(e.path() / n, t);
  }
  std::vector<std::string> walk_order;
  for (const auto& entry : fs::directory_iterator(e.path())) walk_order.push_back(entry.path().filename().string());
  EXPECT_EQ(names(list_files_recursive(e.path())), walk_order);
  EXPECT_TRUE(list_files_recursive(d.path() / "missing").empty());
}

TEST(ArtifactWalk, StopsAfterTheFolderThatPassesTheLimit) {
  test::TempDir d;
  // One folder inside the other, so the walk's order is fixed.
  const fs::path a = d.path() / "a", b = a / "b", c = b / "c";
  for (int i = 0; i < 150; ++i) touch(a / ("f" + std::to_string(i)));
  for (int i = 0; i < 120; ++i) touch(b / ("g" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) touch(c / ("h" + std::to_string(i)));
  // The folder that passes 200 is listed whole; the next is not.
  EXPECT_EQ(list_files_recursive(d.path()).size(), 270u);
}

TEST(ArtifactWalk, LinksAreFollowedOnlyInsideTheFolderAndLoopsEnd) {
  test::TempDir outside;
  touch(outside.path() / "secret.txt");
  touch(outside.path() / "deep" / "more.txt");
  test::TempDir d;
  touch(d.path() / "own.txt");
  touch(d.path() / "inner" / "kept.txt");
  fs::create_directory_symlink(outside.path(), d.path() / "out-dir");
  fs::create_symlink(outside.path() / "secret.txt", d.path() / "out-file");
  fs::create_directory_symlink(d.path(), d.path() / "inner" / "loop");
  fs::create_symlink(d.path() / "own.txt", d.path() / "in-file");
  auto found = names(list_files_recursive(d.path()));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"in-file", "kept.txt", "own.txt"}));
}

TEST(ArtifactWalk, EndsOnAFolderThatKeepsGrowing) {
  test::TempDir d;
  const fs::path grow = d.path() / "grow";
  fs::create_directories(grow);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (size_t i = 0; i < ARTIFACT_WALK_ENTRY_LIMIT + 5000; ++i) std::ofstream(grow / ("n" + std::to_string(i)));
    done = true;
  });
  // Walk while the writer fills the folder; each walk ends within its bound.
  while (!done.load()) EXPECT_LE(list_files_recursive(d.path()).size(), ARTIFACT_WALK_ENTRY_LIMIT);
  writer.join();
  const auto files = list_files_recursive(d.path());
  EXPECT_LE(files.size(), ARTIFACT_WALK_ENTRY_LIMIT);
}

TEST(ArtifactPaths, UniqueByTextAndRelativeToTheFolder) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"a.md", "/abs/b.md", "a.md", "/w/a.md"}, {"/w/a.md", "/abs/b.md"}},
      {{"./c.md", "c.md"}, {"/w/./c.md", "/w/c.md"}},  // no normalisation
      {{"../up.md"}, {"/w/../up.md"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list;
    for (const auto& p : c.in) push_unique_path(list, "/w", p);
    EXPECT_EQ(list, c.out);
  }
}

TEST(ArtifactFiles, ToolLinesThenTouchedFilesThenTheFolderOnceEachAndCached) {
  PanelFixture f;
  const int64_t id = f.add(ItemKind::Text, "task input");
  const fs::path w = workspace_dir(id);
  touch(w / "report.md", 5);
  touch(w / "data.csv", 50);
  touch(w / "transcript.json");
  f.app->entries[id].chat_lines = std::vector<ChatLine>{
      ChatLine::User{"go"},
      ChatLine::Tool{"t1", "Write", std::string("report.md")},
      ChatLine::Tool{"t2", "Read", std::string("ignored.md")},
      ChatLine::Tool{"t3", "Edit", std::string("/elsewhere/notes.md")},
      ChatLine::Tool{"t4", "MultiEdit", std::nullopt},
      ChatLine::Tool{"t5", "Edit", std::string("report.md")},
      ChatLine::Tool{"t6", "NotebookEdit", std::string("nb.ipynb")},
      ChatLine::Tool{"t7", "write", std::string("not-a-tool-name.md")},  // names match exactly
  };
  f.app->entries[id].touched_files = {"/elsewhere/notes.md", "chart.png"};
  ClipItem entry = *f.shared->db.lock()->get_item(id);
  const auto files = item_artifact_files(*f.app, entry);
  EXPECT_EQ(files,
            (std::vector<std::string>{(w / "report.md").string(), "/elsewhere/notes.md", (w / "nb.ipynb").string(),
                                      (w / "chart.png").string(), (w / "data.csv").string()}));
  // Later files show only once the cache is dropped.
  touch(w / "later.md");
  EXPECT_EQ(item_artifact_files(*f.app, entry), files);
  f.app->entries[id].artifact_cache.reset();
  EXPECT_EQ(item_artifact_files(*f.app, entry).size(), files.size() + 1);
}
