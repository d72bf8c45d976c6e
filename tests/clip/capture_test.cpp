#include "clip/capture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>

#include "base/hash.h"
#include "base/text.h"
#include "config/config.h"
#include "config/debug_log.h"
#include "config/paths.h"
#include "platform/fake/clipboard_fake.h"
#include "support/temp_dir.h"

using namespace vorrel;
namespace fs = std::filesystem;

namespace {

Db opened(const fs::path& path) {
  auto db = open_db(path);
  if (!db) throw std::runtime_error(db.error().full_text());
  return std::move(*db);
}

struct Fixture {
  test::TempDataDir data;
  Locked<Db> db{opened(data.path() / "history.db")};
  std::atomic<int64_t> max_items{static_cast<int64_t>(Config{}.max_items)};
  std::atomic<bool> changed{false};
  HistoryStore store() { return {db, max_items, changed}; }
  std::vector<ClipItem> list() {
    auto d = db.lock();
    return d->list_items("", 100).value();
  }
};

ClipText clip_text(const std::string& s) { return ClipText{s, sha256_hex(s)}; }

ClipImage clip_image(const std::string& png) { return ClipImage{png, "thumb of " + png, sha256_hex(png)}; }

}  // namespace

TEST(StoreClip, TextIsStoredAndTheSameTextMovesToTheTop) {
  Fixture f;
  auto first = store_clip(f.store(), clip_text("hello"));
  ASSERT_TRUE(first);
  EXPECT_GT(first->id, 0);
  EXPECT_EQ(first->kind, ItemKind::Text);
  EXPECT_EQ(first->content, "hello");
  EXPECT_EQ(first->hash, sha256_hex("hello"));
  EXPECT_GT(first->created_at, 0);
  EXPECT_TRUE(f.changed.exchange(false));

  ASSERT_TRUE(store_clip(f.store(), clip_text("other")));
  f.db.with([&](Db& db) { ASSERT_TRUE(db.toggle_pin(first->id)); });
  auto again = store_clip(f.store(), clip_text("hello"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->pinned);  // built from the capture, not from the row
  auto items = f.list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].content, "hello");
  EXPECT_TRUE(items[0].pinned);
}

TEST(StoreClip, FilesAreJoinedByLineFeeds) {
  Fixture f;
  auto item = store_clip(f.store(), ClipFiles{{"/a/b.txt", "/c d/e.pdf"}, sha256_hex("/a/b.txt\n/c d/e.pdf")});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, ItemKind::Files);
  EXPECT_EQ(item->content, "/a/b.txt\n/c d/e.pdf");
  EXPECT_FALSE(item->image_path);
  EXPECT_EQ(f.list().at(0).content, "/a/b.txt\n/c d/e.pdf");
}

TEST(StoreClip, PictureFilesAreWrittenOnceAndReused) {
  Fixture f;
  ClipImage img = clip_image("PNG-1");
  auto item = store_clip(f.store(), img);
  ASSERT_TRUE(item);
  fs::path png = data_dir() / "images" / (img.hash + ".png");
  EXPECT_EQ(item->kind, ItemKind::Image);
  EXPECT_EQ(item->content, "");
  EXPECT_EQ(item->image_path, png.string());
  EXPECT_EQ(test::read_all(png), "PNG-1");
  EXPECT_EQ(test::read_all(thumb_path(png)), "thumb of PNG-1");

  // An existing file is never rewritten; a missing thumbnail (and its folder) is.
  test::write_all(png, "kept");
  fs::remove_all(thumb_path(png).parent_path());
  ASSERT_TRUE(store_clip(f.store(), img));
  EXPECT_EQ(test::read_all(png), "kept");
  EXPECT_EQ(test::read_all(thumb_path(png)), "thumb of PNG-1");
  EXPECT_EQ(f.list().size(), 1u);
}

TEST(StoreClip, AnUnwritablePictureDropsTheCaptureBeforeTheStore) {
  Fixture f;
  fs::remove_all(f.data.path() / "images");
  test::write_all(f.data.path() / "images", "a file where the folder should be");
  f.changed = false;
  EXPECT_FALSE(store_clip(f.store(), clip_image("PNG")));
  EXPECT_FALSE(f.changed);
  EXPECT_TRUE(f.list().empty());
  EXPECT_NE(test::read_all(f.data.path() / "debug.log").find("剪贴板内容未能保存: 无法写入"), std::string::npos);
}

TEST(StoreClip, AFailedInsertDropsTheCapture) {
  Fixture f;
  f.db.with([](Db& db) { sqlite3_exec(db.handle(), "DROP TABLE items", nullptr, nullptr, nullptr); });
  f.changed = false;
  EXPECT_FALSE(store_clip(f.store(), clip_text("x")));
  EXPECT_FALSE(f.changed);
  EXPECT_NE(test::read_all(f.data.path() / "debug.log").find("剪贴板内容未能保存: "), std::string::npos);
}

// A process out of file descriptors (idle connections took them all) stores nothing,
// and says so in the log it opened earlier, for a picture and for a text.
TEST(StoreClip, AStoreWithoutFileDescriptorsLeftIsLogged) {
  Fixture f;
  ASSERT_TRUE(store_clip(f.store(), clip_text("before")));  // the store's files are open
  debug_log("started");                                     // as the program logs at start
  rlimit had{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &had), 0);
  // The lowest free descriptor: every one below it is taken, so with the limit there no
  // file can be opened.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit none = had;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  ASSERT_LT(dup(0), 0) << "a descriptor was left";
  auto picture = store_clip(f.store(), clip_image("PNG of a picture"));
  auto text = store_clip(f.store(), clip_text("a text stored while none are left"));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &had), 0);
  EXPECT_FALSE(picture);
  EXPECT_EQ(f.list().size(), text ? 2u : 1u);
  const std::string log = test::read_all(f.data.path() / "debug.log");
  size_t first = log.find("剪贴板内容未能保存: 无法写入");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
  // A text needs no new file when SQLite's journal is open already; when it did need
  // one, it failed and said so too.
  if (!text) {
    EXPECT_NE(log.find("剪贴板内容未能保存", first + 1), std::string::npos) << log;
  }
}

TEST(StoreClip, PrunesToMaxItems) {
  Fixture f;
  f.max_items = 2;
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(store_clip(f.store(), clip_text(s)));
  EXPECT_EQ(f.list().size(), 2u);
  // With no room at all the new entry is pruned at once and not found again.
  f.max_items = 0;
  auto gone = store_clip(f.store(), clip_text("d"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, 0);
  EXPECT_TRUE(f.list().empty());
}

TEST(StoreClip, ClearsAStaleWorkingFolderOfANewIdOnly) {
  Fixture f;
  // Ids start at 1 in a fresh store: a folder left from an earlier store of the same
  // data dir goes with the first new entry.
  fs::create_directories(workspace_dir(1));
  test::write_all(workspace_dir(1) / "old.txt", "stale");
  auto a = store_clip(f.store(), clip_text("a"));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->id, 1);
  EXPECT_FALSE(fs::exists(workspace_dir(1)));

  // A content stored before keeps the folder of its entry.
  fs::create_directories(workspace_dir(1));
  test::write_all(workspace_dir(1) / "result.md", "work");
  ASSERT_TRUE(store_clip(f.store(), clip_text("a")));
  EXPECT_TRUE(fs::exists(workspace_dir(1) / "result.md"));
}

TEST(ItemFileKind, ByKindAndByTheListedPaths) {
  struct Case {
    ItemKind kind;
    std::string content;
    TaskKind expected;
  } cases[] = {
      {ItemKind::Text, "/a/b.pdf", TaskKind::Text},
      {ItemKind::Image, "", TaskKind::Image},
      {ItemKind::Files, "/a/REPORT.PDF\n/a/p.png", TaskKind::Pdf},
      {ItemKind::Files, "/a/p.png", TaskKind::Image},
      {ItemKind::Files, "/a/p.txt\n/a/q.WebP", TaskKind::Image},
      {ItemKind::Files, "/a/notes.txt", TaskKind::File},
      {ItemKind::Files, "", TaskKind::File},
  };
  for (const auto& c : cases) {
    ClipItem it;
    it.kind = c.kind;
    it.content = c.content;
    EXPECT_EQ(item_file_kind(it), c.expected) << c.content;
  }
}

TEST(IsImagePath, ExtensionsWithoutCase) {
  for (const char* p : {"a.png", "a.JPG", "x/y.jpeg", "b.Gif", "c.bmp", "d.webp", "e.tar.png", "png", " f.png\t"}) {
    EXPECT_TRUE(is_image_path(p)) << p;
  }
  for (const char* p : {"a.pngx", "a.tiff", "a.png.txt", "", "a."}) EXPECT_FALSE(is_image_path(p)) << p;
}

TEST(TransientItem, BuiltFromTheCaptureWithoutHashOrFile) {
  auto t = transient_item(clip_text("x"));
  EXPECT_EQ(t.kind, ItemKind::Text);
  EXPECT_EQ(t.content, "x");
  EXPECT_EQ(t.hash, "");
  auto i = transient_item(clip_image("P"));
  EXPECT_EQ(i.kind, ItemKind::Image);
  EXPECT_EQ(i.content, "");
  EXPECT_FALSE(i.image_path);
  auto f = transient_item(ClipFiles{{"/a", "/b"}, "h"});
  EXPECT_EQ(f.kind, ItemKind::Files);
  EXPECT_EQ(f.content, "/a\n/b");
  EXPECT_EQ(f.id, 0);
  EXPECT_EQ(f.created_at, 0);
}

TEST(ClipboardAsItem, ReadsTheCurrentClipboardWithoutStoring) {
  test::TempDataDir data;
  platform::fake::FakeClipboard cb;
  EXPECT_FALSE(clipboard_as_item(cb));
  std::u16string units = utf8_to_utf16("剪贴板");
  units.push_back(0);
  cb.offer({{platform::ClipFormat::UnicodeText,
             std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2)}});
  auto item = clipboard_as_item(cb);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, ItemKind::Text);
  EXPECT_EQ(item->content, "剪贴板");
  EXPECT_EQ(item->hash, "");
  EXPECT_EQ(item->id, 0);
  EXPECT_FALSE(fs::exists(data.path() / "history.db"));
}
