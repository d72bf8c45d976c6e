// The detail panel against a real history.db, real picture files and a real working
// folder: its three tabs, the header, the file list with its search, the picture
// cache, the conversation state and the 产物 tab.
#include "app/views/history/detail_panel.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <fstream>

#include "app/state/transcript.h"
#include "app/views/history/artifacts.h"
#include "gui_panels_fixture.h"

using namespace vorrel;
namespace fs = std::filesystem;
using test::PanelFixture;

namespace {

struct DetailFixture : PanelFixture {
  DetailFixture() {
    body = [this] { detail_body(); };
    app->history.detail_open = true;
  }
  void show(int64_t id, int tab = 0) {
    app->history.detail_item = id;
    app->history.detail_tab = tab;
    reload();
    frame();
  }
  int64_t replaced_entry() {
    const int64_t id = add(ItemKind::Text, "原文：请翻译");
    auto db = shared->db.lock();
    ClipItem former{.kind = ItemKind::Text, .content = "原文：请翻译"};
    EXPECT_TRUE(db->replace_with_result(id, "Translated text", "ai:1", former, std::nullopt));
    return id;
  }
};

}  // namespace

TEST(DetailPanel, TextEntryHeaderCountsCharactersNotBytes) {
  DetailFixture f;
  const int64_t id = f.add(ItemKind::Text, "五个汉字啊");
  f.show(id);
  EXPECT_TRUE(f.has_text("文本"));
  EXPECT_TRUE(f.has_text("5 字"));
  EXPECT_TRUE(f.has_text("五个汉字啊"));
  EXPECT_TRUE(f.gui.record().find_icon(Icon::Text));
  EXPECT_TRUE(f.hit("detail-tab-0") && f.hit("detail-tab-1") && f.hit("detail-tab-2"));
}

TEST(DetailPanel, CharactersOfTheShownTextAreAddedToTheFontAtlas) {
  DetailFixture f;
  // Rare characters, far from what the interface itself bakes at start.
  const int64_t id = f.add(ItemKind::Text, "龘靐齉");
  ImFont* body = test::GuiHarness::fonts().get(TextStyle::Body);
  ASSERT_FALSE(body->FindGlyphNoFallback(0x9F98)) << "not baked at start";
  f.show(id);
  f.frame();  // the atlas is rebuilt between frames
  body = test::GuiHarness::fonts().get(TextStyle::Body);
  EXPECT_TRUE(body->FindGlyphNoFallback(0x9F98)) << "龘 is drawn, not shown as a box";
  EXPECT_TRUE(body->FindGlyphNoFallback(0x9F49));
}

TEST(DetailPanel, ReplacedEntryShowsTheFormerCaptureAndOffersTheResultAsArtifact) {
  DetailFixture f;
  const int64_t id = f.replaced_entry();
  f.show(id, 0);
  EXPECT_TRUE(f.has_text("原文：请翻译"));
  EXPECT_FALSE(f.has_text("Translated text"));
  f.show(id, 2);
  EXPECT_TRUE(f.has_text("文本产物"));
  EXPECT_TRUE(f.has_text("Translated text"));
  EXPECT_TRUE(f.has_text("15 字"));
}

TEST(DetailPanel, MissingEntryHintsAndDropsTheConversation) {
  DetailFixture f;
  const int64_t id = f.add(ItemKind::Text, "soon gone");
  f.show(id, 1);
  EXPECT_EQ(f.app->history.chat_item, id);
  f.sql("DELETE FROM items WHERE id = " + std::to_string(id));
  f.reload();
  for (int tab : {0, 2, 1}) {
    f.app->history.detail_tab = tab;
    f.frame();
    EXPECT_TRUE(f.has_text("条目已删除")) << tab;
  }
  EXPECT_FALSE(f.app->history.chat_item);
  prune_item_state(*f.app);
  EXPECT_FALSE(f.app->history.detail_item);
  f.frame();
  EXPECT_TRUE(f.has_text("点击历史卡片上的 > 查看详情"));
  EXPECT_EQ(f.closes, 0);  // the panel stays open
}

TEST(DetailPanel, FileListCountsFilesAndFoldersAndFiltersInAnyCase) {
  DetailFixture f;
  test::TempDir d;
  const fs::path file = d.path() / "Report.PDF", dir = d.path() / "Photos";
  std::ofstream(file) << "x";
  fs::create_directories(dir);
  const int64_t id = f.add(ItemKind::Files, file.string() + "\r\n" + dir.string() + "\n/no/such/file.txt");
  f.show(id);
  EXPECT_TRUE(f.has_text("2 个文件 · 1 个目录"));
  EXPECT_TRUE(f.has_text("Report.PDF"));
  EXPECT_TRUE(f.has_text("Photos"));
  EXPECT_TRUE(f.has_text("file.txt"));
  f.app->history.file_filter = "  REPORT ";
  f.frame();
  EXPECT_TRUE(f.has_text("Report.PDF"));
  EXPECT_FALSE(f.has_text("Photos"));
  f.app->history.file_filter = "zzz";
  f.frame();
  EXPECT_TRUE(f.has_text("没有匹配的文件"));
  // A row's buttons on hover; a path that does not exist says so.
  f.app->history.file_filter.clear();
  f.frame();
  const auto rows = f.gui.record();
  std::vector<Rect> row_rects;
  for (const PaintOp& op : rows.ops)
    if (op.kind == OpKind::Hit && op.text == "file-row") row_rects.push_back(op.rect);
  ASSERT_EQ(row_rects.size(), 3u);
  f.gui.hover(row_rects[0].center(), f.body);
  ASSERT_TRUE(f.hit("file-reveal"));
  ASSERT_TRUE(f.click("file-reveal"));
  ASSERT_EQ(f.shell.revealed.size(), 1u);
  EXPECT_EQ(f.shell.revealed[0], file);
  f.gui.hover(row_rects[2].center(), f.body);
  EXPECT_TRUE(f.has_text("不存在"));
  EXPECT_FALSE(f.hit("file-open"));
}

TEST(DetailPanel, DirectoryOnlyAndFileOnlyFigures) {
  test::TempDir d;
  fs::create_directories(d.path() / "x");
  EXPECT_EQ(detail_size_figure({.kind = ItemKind::Files, .content = (d.path() / "x").string()}), "1 个目录");
  EXPECT_EQ(detail_size_figure({.kind = ItemKind::Files, .content = "/a\n/b"}), "2 个文件");
  EXPECT_EQ(detail_size_figure({.kind = ItemKind::Files, .content = ""}), "0 个文件");
  EXPECT_EQ(detail_size_figure({.kind = ItemKind::Image, .image_path = "/missing.png"}), std::nullopt);
}

TEST(DetailPanel, PicturesKeepOnlyTheLastTwoTextures) {
  DetailFixture f;
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto p = f.picture("p" + std::to_string(i) + ".png", 40 + i, 30);
    ids.push_back(f.add(ItemKind::Image, "", p.string(), 100 + i));
  }
  f.show(ids[0]);
  EXPECT_TRUE(f.has_text("40 × 30"));
  EXPECT_EQ(f.gui.record().of_kind(OpKind::Image).size(), 1u);
  // Drawn at least 60 wide, at the picture's aspect.
  const PaintOp* img = f.gui.record().of_kind(OpKind::Image)[0];
  EXPECT_FLOAT_EQ(img->rect.width(), 60);
  EXPECT_FLOAT_EQ(img->rect.height(), 45);
  for (int i = 1; i < 4; ++i) f.show(ids[i]);
  EXPECT_EQ(f.gpu.uploads, 4);
  EXPECT_EQ(f.app->panel.preview_textures->size(), 2u);
  f.show(ids[3]);
  EXPECT_EQ(f.gpu.uploads, 4);  // still cached
  f.show(ids[0]);
  EXPECT_EQ(f.gpu.uploads, 5);  // decoded again
}

TEST(DetailPanel, MissingAndBrokenPictures) {
  DetailFixture f;
  const int64_t missing = f.add(ItemKind::Image, "", (f.data.path() / "images" / "none.png").string());
  const fs::path broken = f.data.path() / "images" / "broken.png";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "not a picture";
  const int64_t bad = f.add(ItemKind::Image, "", broken.string(), 5);
  f.show(missing);
  EXPECT_TRUE(f.has_text("图片文件不存在"));
  f.show(bad);
  EXPECT_TRUE(f.has_text("图片加载失败"));
}

TEST(DetailPanel, PinnedBadgeUnpinsAndReloads) {
  DetailFixture f;
  const int64_t id = f.add(ItemKind::Text, "pinned text");
  f.pin(id);
  f.show(id);
  ASSERT_TRUE(f.hit("unpin_badge", id));
  ASSERT_TRUE(f.click("unpin_badge", id));
  EXPECT_FALSE(f.app->history.row_at(0)->pinned);
  f.frame();
  EXPECT_FALSE(f.hit("unpin_badge", id));
}

TEST(DetailPanel, LeavingTheConversationReleasesAnIdleSessionOnly) {
  DetailFixture f;
  const int64_t id = f.add(ItemKind::Text, "chat me");
  f.show(id, 1);
  ASSERT_EQ(f.app->history.chat_item, id);
  f.app->entries[id].chat_busy = true;
  ASSERT_TRUE(f.click("detail-tab-2"));
  EXPECT_EQ(f.app->history.detail_tab, 2);
  EXPECT_FALSE(f.app->history.chat_item);
  EXPECT_TRUE(f.released_sessions.empty());  // its turn is in flight
  f.app->entries[id].chat_busy = false;
  ASSERT_TRUE(f.click("detail-tab-1"));
  ASSERT_EQ(f.app->history.chat_item, id);
  ASSERT_TRUE(f.click("detail-tab-0"));
  EXPECT_EQ(f.released_sessions, std::vector<int64_t>{id});
}

TEST(DetailPanel, ConversationStartsFromTheTranscriptOrTheResult) {
  DetailFixture f;
  const int64_t id = f.add(ItemKind::Text, "问题");
  f.sql("UPDATE items SET ai_result = '回答' WHERE id = " + std::to_string(id));
  f.show(id, 1);
  ASSERT_EQ(chat_lines_of(*f.app, id).size(), 1u);
  EXPECT_EQ(std::get<ChatLine::Assistant>(chat_lines_of(*f.app, id)[0].v).text, "回答");
  EXPECT_TRUE(f.has_text("回答"));
}

// What was copied is no line of the model's: a conversation of an entry without an
// answer starts empty, and the model's first words are its first line, whole.
TEST(DetailPanel, ConversationOfAnEntryWithoutAnAnswerStartsEmpty) {
  DetailFixture f;
  const int64_t copied = f.add(ItemKind::Text, "cc round one");
  f.show(copied, 1);
  EXPECT_TRUE(chat_lines_of(*f.app, copied).empty());
  append_chat_line(f.app->entries, copied, ChatLine(ChatLine::Assistant{"I will create a file."}));
  EXPECT_EQ(load_transcript(copied), std::vector<ChatLine>{ChatLine::Assistant{"I will create a file."}});
  f.frame();
  EXPECT_FALSE(f.has_text("cc round oneI will create a file."));
  EXPECT_TRUE(f.has_text("I will create a file."));

  // An entry whose content the result took starts with that result.
  const int64_t replaced = f.replaced_entry();
  f.show(replaced, 1);
  EXPECT_EQ(chat_lines_of(*f.app, replaced), std::vector<ChatLine>{ChatLine::Assistant{"Translated text"}});
}

TEST(DetailPanel, PendingPermissionMarksTheConversationTab) {
  DetailFixture f;
  const int64_t id = f.add(ItemKind::Text, "x");
  f.app->entries[id].pending_permission_item = true;
  f.show(id);
  const PaintOp* t = f.gui.record().find_text("对话 ●");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->color, IM_COL32(230, 160, 60, 255));
}

TEST(DetailPanel, CollapseButtonSetsTheCloseFlag) {
  DetailFixture f;
  f.show(f.add(ItemKind::Text, "x"));
  ASSERT_TRUE(f.click("detail-collapse"));
  EXPECT_EQ(f.closes, 1);
}

TEST(DetailArtifacts, CopyAndRawSwitchOfTheTextArtifact) {
  DetailFixture f;
  const int64_t id = f.add(ItemKind::Text, "input");
  f.sql("UPDATE items SET ai_result = '# 标题' WHERE id = " + std::to_string(id));
  const int64_t other = f.add(ItemKind::Text, "other", std::nullopt, 5);
  f.sql("UPDATE items SET ai_result = 'r2' WHERE id = " + std::to_string(other));
  f.show(id, 2);
  ASSERT_TRUE(f.click("artifact-copy"));
  EXPECT_EQ(read_clipboard_text(f.clipboard).value_or(""), "# 标题");
  EXPECT_EQ(f.app->toast_text, "已复制到剪贴板");
  EXPECT_EQ(f.shared->self_copied_hashes.lock()->size(), 1u);
  EXPECT_TRUE(f.has_text("原文"));
  // Rendered: the heading's text at a heading's size, not its Markdown source.
  const PaintOp* heading = f.gui.record().find_text("标题");
  ASSERT_TRUE(heading);
  EXPECT_GT(heading->font_size, BODY_TEXT);
  EXPECT_FALSE(f.has_text("# 标题"));
  ASSERT_TRUE(f.click("artifact-raw"));
  f.frame();
  EXPECT_TRUE(f.has_text("渲染"));
  EXPECT_TRUE(f.has_text("# 标题")) << "the plain text is the source";
  EXPECT_TRUE(f.app->detail.raw_views[id].count({TEXT_ARTIFACT_VIEW, 0}));
  f.show(other, 2);
  EXPECT_TRUE(f.has_text("原文"));
  f.show(id, 2);
  EXPECT_TRUE(f.has_text("渲染"));
}

TEST(DetailArtifacts, FailedCopyIsReportedAndNotRecorded) {
  DetailFixture f;
  const int64_t id = f.add(ItemKind::Text, "input");
  f.sql("UPDATE items SET ai_result = 'res' WHERE id = " + std::to_string(id));
  f.clipboard.fail_set(Error{"SetClipboardData failed"});
  f.show(id, 2);
  ASSERT_TRUE(f.click("artifact-copy"));
  EXPECT_EQ(f.app->toast_text.rfind("写入剪贴板失败: ", 0), 0u) << f.app->toast_text;
  EXPECT_TRUE(f.shared->self_copied_hashes.lock()->empty());
}

TEST(DetailArtifacts, FilesWithTheFolderButtonOrOnlyTheHint) {
  DetailFixture f;
  const int64_t none = f.add(ItemKind::Text, "nothing yet");
  f.show(none, 2);
  EXPECT_TRUE(f.has_text("暂无产物"));
  EXPECT_TRUE(f.has_text("运行 AI 任务后，结果文本与生成的文件会展示在这里"));

  const int64_t id = f.add(ItemKind::Text, "with files", std::nullopt, 9);
  const fs::path w = workspace_dir(id);
  fs::create_directories(w);
  std::ofstream(w / "out.md") << "x";
  f.show(id, 2);
  EXPECT_TRUE(f.has_text("文件产物"));
  EXPECT_TRUE(f.has_text("out.md"));
  ASSERT_TRUE(f.click("artifact-open-dir"));
  ASSERT_EQ(f.shell.opened.size() + f.shell.revealed.size(), 1u);
  // Without the folder, the files found elsewhere still show, without the button.
  f.app->entries[id].touched_files = {"/elsewhere/x.txt"};
  f.app->entries[id].artifact_cache.reset();
  fs::remove_all(w);
  f.frame();
  EXPECT_TRUE(f.has_text("x.txt"));
  EXPECT_FALSE(f.hit("artifact-open-dir"));
}
