#include "app/views/history/history.h"

#include <gtest/gtest.h>

#include "gui_history_fixture.h"
#include "support/gui_harness.h"
#include "ui/widgets/util.h"

using namespace vorrel;
using test::HistoryFixture;

TEST(HistoryCard, AtRestShowsNumberContentTimeBadgeAndTheFixedButtons) {
  HistoryFixture f;
  int64_t a = f.add(ItemKind::Text, "第一条 first entry", 1000);
  int64_t b = f.add(ItemKind::Text, "pinned one", 2000);
  f.sql("UPDATE items SET pinned = 1 WHERE id = " + std::to_string(b));
  f.reload();
  f.gui.set_mouse({-100, -100});
  f.frame();
  const auto& rec = f.gui.record();
  EXPECT_TRUE(rec.has_text("1"));
  EXPECT_TRUE(rec.has_text("2"));
  EXPECT_TRUE(rec.has_text("第一条 first entry"));
  EXPECT_EQ(rec.find_text("第一条 first entry")->color, theme().strong_text);
  EXPECT_TRUE(rec.has_text(format_item_time(ClipItem{.created_at = 1000})));
  EXPECT_EQ(rec.texts_containing("已置顶").size(), 1u);
  for (int64_t id : {a, b}) {
    EXPECT_TRUE(f.hit("ai", id));
    EXPECT_TRUE(f.hit("detail", id));
    EXPECT_FALSE(f.hit("check", id));
    EXPECT_FALSE(f.hit("copy", id));
  }
  // The pinned entry is first and its card is filled with the faint background.
  EXPECT_LT(f.hit("card", b)->rect.min.y, f.hit("card", a)->rect.min.y);
  EXPECT_FLOAT_EQ(f.hit("card", a)->rect.height(), CARD_HEIGHT);
  EXPECT_EQ(rec.icons(Icon::Text).size(), 2u);
  const Rect ai_rest = f.hit("ai", a)->rect;
  // Hovering swaps the number for the selection box; nothing moves.
  f.hover_card(a);
  EXPECT_TRUE(f.hit("check", a));
  EXPECT_FALSE(f.gui.record().has_text("2"));
  EXPECT_TRUE(f.gui.record().has_text("1"));
  EXPECT_EQ(f.hit("ai", a)->rect, ai_rest);
}

TEST(HistoryCard, RightGroupGrowsForResultFormerContentAndFiles) {
  HistoryFixture f;
  int64_t plain = f.add(ItemKind::Text, "plain", 1000);
  int64_t full = f.add(ItemKind::Text, "original text", 2000);
  {
    auto db = f.shared->db.lock();
    ClipItem former{.kind = ItemKind::Text, .content = "original text"};
    ASSERT_TRUE(db->replace_with_result(full, "the AI result", "ai:x", former, std::nullopt));
    ASSERT_TRUE(db->set_ai_result(full, "the AI result", std::nullopt));
  }
  f.artifacts[full] = {"/w/out.md", "/w/chart.png"};
  f.reload();
  f.gui.set_mouse({-100, -100});
  f.frame();
  const float x1 = f.hit("card", plain)->rect.max.x;
  EXPECT_FLOAT_EQ(f.hit("ai", plain)->rect.min.x, x1 - 14 - 76);
  EXPECT_FLOAT_EQ(f.hit("ai", full)->rect.min.x, x1 - 14 - 178 + 3 * 34);
  EXPECT_FLOAT_EQ(right_group_width(true, true, true), 178);
  EXPECT_FALSE(f.hit("paste_result", full));  // empty places at rest
  // Replaced entries show their kind icon and summary in the accent colour.
  EXPECT_EQ(f.gui.record().find_text("the AI result")->color, theme().hyperlink);
  f.hover_card(full);
  ASSERT_TRUE(f.hit("paste_result", full));
  EXPECT_FLOAT_EQ(f.hit("paste_result", full)->rect.min.x, x1 - 14 - 178);
  EXPECT_TRUE(f.hit("undo", full));
  EXPECT_TRUE(f.hit("paste_files", full));
  EXPECT_FLOAT_EQ(f.hit("paste", full)->rect.max.x, x1 - 14 - 178 - 10);
}

TEST(HistoryCard, ContentClickPastesAndCopyButtonCopies) {
  HistoryFixture f;
  int64_t id = f.add(ItemKind::Text, "粘贴我", 1000);
  f.reload();
  ASSERT_TRUE(f.click("paste", id));
  EXPECT_EQ(f.clipboard_text(), "粘贴我");
  EXPECT_EQ(f.toasts, (std::vector<std::string>{"已粘贴"}));
  EXPECT_EQ(f.hides, 1);
  f.clipboard.set_data({});
  ASSERT_TRUE(f.click_strip("copy", id));
  EXPECT_EQ(f.clipboard_text(), "粘贴我");
  EXPECT_EQ(f.toasts.back(), "已复制到剪贴板");
  EXPECT_EQ(f.hides, 1);
  // Both writes are known as the program's own.
  EXPECT_EQ(f.shared->self_copied_hashes.lock()->size(), 2u);
}

TEST(HistoryCard, StripOffersLinkOrWebSearchAndOpensThem) {
  HistoryFixture f;
  int64_t link = f.add(ItemKind::Text, "  https://example.com/a?b=1  ", 3000);
  int64_t words = f.add(ItemKind::Text, std::string(300, 'x'), 2000);
  int64_t blank = f.add(ItemKind::Text, "   ", 1000);
  f.reload();
  f.open_strip(link);
  EXPECT_TRUE(f.hit("open_url", link));
  EXPECT_FALSE(f.hit("web_search", link));
  ASSERT_TRUE(f.click_strip("open_url", link));
  EXPECT_EQ(f.shell.opened.back(), "https://example.com/a?b=1");
  f.open_strip(blank);
  EXPECT_FALSE(f.hit("open_url", blank));
  EXPECT_FALSE(f.hit("web_search", blank));
  EXPECT_TRUE(f.hit("copy", blank));
  f.open_strip(words);
  EXPECT_TRUE(f.gui.record().find_hit("web_search", words));
  f.gui.hover(f.hit("web_search", words)->rect.center(), f.body);
  EXPECT_TRUE(f.gui.record().has_text("Web 搜索（Bing）"));
  ASSERT_TRUE(f.click_strip("web_search", words));
  EXPECT_EQ(f.shell.opened.back(), "https://www.bing.com/search?q=" + std::string(200, 'x'));
  // Leaving the handle and strip closes the strip.
  f.gui.hover({5, 770}, f.body);
  EXPECT_FALSE(f.view.more_open_item);
}

TEST(HistoryCard, TheHoveredHandlesTintAppliesItsAlphaOnce) {
  HistoryFixture f;
  const int64_t id = f.add(ItemKind::Text, "one", 1000);
  f.reload();
  f.open_strip(id);
  const PaintOp* more = f.gui.record().find_icon(Icon::More);
  ASSERT_TRUE(more);
  // The accent at 15 % composed over the card's (27, 27, 27): A over B, opaque, and the
  // icon cut out in the same colour.
  EXPECT_EQ(more->background, rgb(36, 48, 60));
  bool filled = false;
  for (const PaintOp& op : f.gui.record().ops)
    filled |= op.kind == OpKind::RectFilled && op.color == rgb(36, 48, 60) && op.rect.contains(more->rect.center());
  EXPECT_TRUE(filled);
}

TEST(HistoryCard, PinFromTheStripAndUnpinFromTheBadge) {
  HistoryFixture f;
  int64_t old_one = f.add(ItemKind::Text, "old", 1000);
  f.add(ItemKind::Text, "new", 2000);
  f.reload();
  ASSERT_EQ(f.view.ids[1], old_one);
  ASSERT_TRUE(f.click_strip("pin", old_one));
  ASSERT_EQ(f.view.ids[0], old_one);  // reloaded: pinned on top
  EXPECT_TRUE(f.view.row_at(0)->pinned);
  f.gui.set_mouse({-100, -100});
  f.frame();
  ASSERT_TRUE(f.hit("unpin_badge", old_one));
  f.gui.hover(f.hit("unpin_badge", old_one)->rect.center(), f.body);
  EXPECT_TRUE(f.gui.record().has_text("取消"));
  ASSERT_TRUE(f.gui.click_hit("unpin_badge", old_one, f.body));
  EXPECT_EQ(f.view.ids[1], old_one);
  EXPECT_FALSE(f.view.row_at(1)->pinned);
}

TEST(HistoryCard, SelectionBoxTogglesAndStaysVisible) {
  HistoryFixture f;
  int64_t id = f.add(ItemKind::Text, "select me", 1000);
  f.reload();
  ASSERT_TRUE(f.click("check", id));
  EXPECT_TRUE(f.view.selected_ids.count(id));
  f.gui.hover({5, 770}, f.body);
  EXPECT_TRUE(f.hit("check", id));
  ASSERT_TRUE(f.click("check", id));
  EXPECT_FALSE(f.view.selected_ids.count(id));
}

TEST(HistoryCard, AiMenuRunsATaskOnTheEntryOrItsFormerContent) {
  HistoryFixture f;
  int64_t text = f.add(ItemKind::Text, "some text", 2000);
  int64_t replaced = f.add(ItemKind::Files, "/d/a.txt", 1000);
  {
    auto db = f.shared->db.lock();
    ClipItem former{.kind = ItemKind::Files, .content = "/d/a.txt"};
    ASSERT_TRUE(db->replace_with_result(replaced, "result text", "ai:y", former, std::nullopt));
  }
  f.reload();
  ASSERT_TRUE(f.click("ai", text));
  f.frame();
  EXPECT_TRUE(f.gui.record().has_text("总结 [文本]"));
  EXPECT_FALSE(f.gui.record().has_text("识图 [图片]"));
  ASSERT_TRUE(f.gui.click_hit("总结", 0, f.body));
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].first, "总结");
  EXPECT_EQ(f.runs[0].second.id, text);
  f.frame();
  EXPECT_FALSE(f.gui.record().has_text("总结 [文本]"));  // the menu closed
  // A replaced entry's menu is for its former content, with the entry's own id; the
  // secondary button opens it too.
  ASSERT_TRUE(f.click("ai", replaced, 1));
  f.frame();
  EXPECT_TRUE(f.gui.record().has_text("读文件 [任意文件]"));
  EXPECT_FALSE(f.gui.record().has_text("总结 [文本]"));
  ASSERT_TRUE(f.gui.click_hit("读文件", 0, f.body));
  ASSERT_EQ(f.runs.size(), 2u);
  EXPECT_EQ(f.runs[1].second.id, replaced);
  EXPECT_EQ(f.runs[1].second.kind, ItemKind::Files);
  EXPECT_EQ(f.runs[1].second.content, "/d/a.txt");
  // The new-task row.
  ASSERT_TRUE(f.click("ai", text));
  f.frame();
  ASSERT_TRUE(f.gui.click_hit("new_task", 0, f.body));
  ASSERT_EQ(f.new_task_targets.size(), 1u);
  EXPECT_EQ(f.new_task_targets[0].id, text);
  // A second click on the button closes an open menu.
  ASSERT_TRUE(f.click("ai", text));
  ASSERT_TRUE(f.click("ai", text));
  f.frame();
  EXPECT_FALSE(f.gui.record().has_text("总结 [文本]"));
}

TEST(HistoryCard, BusyShowsTheSpinnerAndAQuestionOpensTheConversation) {
  HistoryFixture f;
  int64_t busy = f.add(ItemKind::Text, "busy", 2000);
  int64_t asking = f.add(ItemKind::Text, "asking", 1000);
  f.entries[busy].running_item = true;
  f.entries[asking].pending_permission_item = true;
  f.reload();
  f.frame();
  EXPECT_FALSE(f.hit("ai", busy));
  EXPECT_TRUE(f.hit("ai", asking));
  const PaintOp* q = f.gui.record().find_icon(Icon::Question);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->color, IM_COL32(230, 160, 60, 255));
  f.gui.hover(f.hit("ai", asking)->rect.center(), f.body);
  EXPECT_TRUE(f.gui.record().has_text("内嵌 Agent 正在等待你的确认，点击查看对话并回复（右键选择新任务）"));
  ASSERT_TRUE(f.gui.click_hit("ai", asking, f.body));
  EXPECT_EQ(f.opened_details, (std::vector<int64_t>{asking}));
  EXPECT_TRUE(f.view.detail_open);
  EXPECT_EQ(f.view.detail_item, asking);
  EXPECT_EQ(f.view.detail_tab, 1);
  EXPECT_EQ(f.resizes, 1);
}

TEST(HistoryCard, DetailButtonOpensSwitchesAndCloses) {
  HistoryFixture f;
  int64_t a = f.add(ItemKind::Text, "a", 2000);
  int64_t b = f.add(ItemKind::Text, "b", 1000);
  f.reload();
  f.view.detail_tab = 2;
  f.view.file_filter = "x";
  ASSERT_TRUE(f.click("detail", a));
  EXPECT_TRUE(f.view.detail_open);
  EXPECT_EQ(f.view.detail_item, a);
  EXPECT_EQ(f.view.detail_tab, 0);
  EXPECT_EQ(f.view.file_filter, "");
  EXPECT_EQ(f.resizes, 1);
  f.frame();
  EXPECT_TRUE(f.gui.record().find_icon(Icon::Chevron));
  ASSERT_TRUE(f.click("detail", b));  // switches without closing
  EXPECT_TRUE(f.view.detail_open);
  EXPECT_EQ(f.view.detail_item, b);
  EXPECT_EQ(f.resizes, 1);
  f.gui.hover(f.hit("detail", b)->rect.center(), f.body);
  EXPECT_TRUE(f.gui.record().has_text("收起详情"));
  ASSERT_TRUE(f.gui.click_hit("detail", b, f.body));
  EXPECT_FALSE(f.view.detail_open);
  EXPECT_EQ(f.resizes, 2);
  EXPECT_EQ(f.closed_details, 3);  // leaving a, switching to b, closing b
}

TEST(HistoryCard, ResultFormerContentFilesAndImageFilePastes) {
  HistoryFixture f;
  auto pic = f.picture("p.png", 300, 100);
  int64_t img = f.add(ItemKind::Image, "", 3000, pic.string());
  int64_t rep = f.add(ItemKind::Text, "before", 2000);
  {
    auto db = f.shared->db.lock();
    ClipItem former{.kind = ItemKind::Text, .content = "before"};
    ASSERT_TRUE(db->replace_with_result(rep, "after", "ai:z", former, std::nullopt));
    ASSERT_TRUE(db->set_ai_result(rep, std::string(600, 'r'), std::nullopt));
  }
  f.artifacts[rep] = {"/w/a.txt", "/w/b.txt"};
  f.reload();
  f.hover_card(rep);
  f.gui.hover(f.hit("paste_result", rep)->rect.center(), f.body);
  EXPECT_TRUE(f.gui.record().has_text(std::string(500, 'r') + "…"));
  ASSERT_TRUE(f.click("paste_result", rep));
  EXPECT_EQ(f.clipboard_text(), std::string(600, 'r'));
  ASSERT_TRUE(f.click("undo", rep));
  EXPECT_EQ(f.clipboard_text(), "before");
  ASSERT_TRUE(f.click("paste_files", rep));
  EXPECT_EQ(read_clipboard_files(f.clipboard).value(), (std::vector<std::string>{"/w/a.txt", "/w/b.txt"}));
  ASSERT_TRUE(f.click_strip("paste_image_file", img));
  EXPECT_EQ(read_clipboard_files(f.clipboard).value(), (std::vector<std::string>{pic.string()}));
  EXPECT_EQ(f.hides, 4);
  // The picture's card shows its thumbnail at most 120 wide and 44 high.
  f.frame();
  auto images = f.gui.record().of_kind(OpKind::Image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_NEAR(images[0]->rect.width(), 120, 1e-3);
  EXPECT_NEAR(images[0]->rect.height(), 40, 1e-3);
  EXPECT_TRUE(std::filesystem::exists(thumb_path(pic)));
}

TEST(HistoryCard, VeryTallOrThinPicturesGetAVisibleThumbnail) {
  struct Case {
    uint32_t w, h;
  } cases[] = {{20, 3000}, {1, 500}, {3000, 20}};
  for (const Case& c : cases) {
    HistoryFixture f;
    const auto pic = f.picture("thin.png", c.w, c.h);
    f.add(ItemKind::Image, "", 1000, pic.string());
    f.reload();
    f.frame();
    f.frame();
    auto images = f.gui.record().of_kind(OpKind::Image);
    ASSERT_EQ(images.size(), 1u) << c.w << "x" << c.h;
    const PaintOp& img = *images[0];
    EXPECT_GE(img.rect.width(), CARD_THUMB_MIN) << c.w << "x" << c.h;
    EXPECT_GE(img.rect.height(), CARD_THUMB_MIN) << c.w << "x" << c.h;
    EXPECT_LE(img.rect.width(), 120.0f);
    EXPECT_LE(img.rect.height(), 44.0f);
    ASSERT_EQ(img.points.size(), 2u);  // the part of the texture drawn
  }
  // The picture's own shape where it fits.
  const Thumb wide = card_thumb(600, 200);
  EXPECT_NEAR(wide.size.x, 120, 1e-3);
  EXPECT_NEAR(wide.size.y, 40, 1e-3);
  EXPECT_EQ(wide.uv1.x, 1);
  EXPECT_EQ(wide.uv1.y, 1);
  const Thumb tall = card_thumb(20, 3000);
  EXPECT_NEAR((tall.uv1.y - tall.uv0.y) * 3000 / ((tall.uv1.x - tall.uv0.x) * 20), tall.size.y / tall.size.x, 1e-3);
}

TEST(HistoryCard, PictureWithoutThumbnailShowsItsPlaceholder) {
  HistoryFixture f;
  auto bad = f.data.path() / "images" / "bad.png";
  std::filesystem::create_directories(bad.parent_path());
  ASSERT_TRUE(write_file(bad, "not a png"));
  f.add(ItemKind::Image, "", 1000, bad.string());
  f.reload();
  f.frame();
  f.frame();
  EXPECT_TRUE(f.gui.record().has_text("[图片]"));
  EXPECT_EQ(f.gpu.uploads, 0);
}

TEST(HistoryCard, SummaryShowsOnOneLine) {
  HistoryFixture f;
  const std::string wide(400, 'w');
  struct Case {
    std::string content;
    std::string shown_prefix;
  };
  const Case cases[] = {
      {"会议纪要：三楼会议室\nAttendees: product", "会议纪要：三楼会议室…"},
      {"first line\r\nsecond line", "first line…"},
      {wide, "www"},
  };
  for (const Case& c : cases) f.add(ItemKind::Text, c.content, 1000);
  f.reload();
  f.gui.set_mouse({-100, -100});
  f.frame();
  for (const Case& c : cases) {
    const auto texts = f.gui.record().texts_containing(c.shown_prefix.substr(0, 3));
    ASSERT_EQ(texts.size(), 1u) << c.content.substr(0, 20);
    const std::string& shown = texts[0]->text;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
    EXPECT_TRUE(shown.starts_with(c.shown_prefix)) << shown;
    EXPECT_TRUE(shown.ends_with("…")) << shown;
  }
}

TEST(HistoryList, EmptyHistoryShowsTheHint) {
  HistoryFixture f;
  f.reload();
  f.frame();
  const PaintOp* hint = f.gui.record().find_text("暂无记录，复制点内容试试吧");
  ASSERT_TRUE(hint);
  EXPECT_FLOAT_EQ(hint->rect.min.y, 40);
  EXPECT_EQ(hint->color, theme().weak_text);
}

TEST(HistoryList, ASearchThatMatchesNothingSaysSo) {
  HistoryFixture f;
  f.add(ItemKind::Text, "苹果", 1000);
  f.view.search_text = "香蕉";
  f.reload();
  f.frame();
  EXPECT_TRUE(f.gui.record().has_text("没有匹配的记录，换个关键词试试"));
  EXPECT_FALSE(f.gui.record().has_text("暂无记录，复制点内容试试吧"));
  // A blank search is none.
  f.view.search_text = "  ";
  f.sql("DELETE FROM items");
  f.reload();
  f.frame();
  EXPECT_TRUE(f.gui.record().has_text("暂无记录，复制点内容试试吧"));
}

TEST(HistoryList, ScrollRequestsBringTheCardIntoView) {
  HistoryFixture f;
  std::vector<int64_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(f.add(ItemKind::Text, "entry " + std::to_string(i), 1000 + i));
  f.reload();
  f.view.scroll_to_item.reset();
  f.frame();
  const int64_t far = f.view.ids[40];
  EXPECT_FALSE(f.hit("card", far));  // off screen: not drawn at all
  f.view.scroll_to_item = far;
  f.frame();
  f.frame();
  ASSERT_TRUE(f.hit("card", far));
  EXPECT_FALSE(f.view.scroll_to_item);
  const int64_t near = f.view.ids[2];
  f.view.kb_selection = near;
  f.view.scroll_to_selection = true;
  f.frame();
  f.frame();
  ASSERT_TRUE(f.hit("card", near));
  EXPECT_FALSE(f.view.scroll_to_selection);
  EXPECT_EQ(f.gui.record().find_text("3")->color, theme().hyperlink);  // the focused card's number
}

// Scrolling down a long list and jumping about in it draws, at every place, the card of
// the entry the store lists there, with its number, whatever stretch of the list is
// held at the time.
TEST(HistoryList, CardsAnywhereInALongListAreTheStoreOrderWithTheirNumbers) {
  HistoryFixture f;
  for (int i = 0; i < 260; ++i) f.add(ItemKind::Text, "entry " + std::to_string(i), 1000 + i / 3);
  f.sql("UPDATE items SET pinned = 1 WHERE id IN (17, 140, 201)");
  f.reload();
  std::vector<int64_t> want;
  const std::vector<ClipItem> listed = f.shared->db.lock()->list_items("", 500).value();
  for (const ClipItem& it : listed) want.push_back(it.id);
  ASSERT_EQ(f.view.ids, want);
  EXPECT_EQ(f.view.ids[0], 201) << "pinned first, newest first";
  const size_t targets[] = {0, 7, 14, 90, 91, 150, 249, 259, 30, 0, 200};
  for (size_t target : targets) {
    SCOPED_TRACE(target);
    f.view.scroll_to_item = want[target];
    f.frame();
    f.frame();
    std::vector<const PaintOp*> cards;
    for (const PaintOp* h : f.gui.record().of_kind(OpKind::Hit))
      if (h->text == "card") cards.push_back(h);
    ASSERT_FALSE(cards.empty());
    std::sort(cards.begin(), cards.end(), [](auto* a, auto* b) { return a->rect.min.y < b->rect.min.y; });
    const auto first = std::find(want.begin(), want.end(), cards.front()->item_id);
    ASSERT_NE(first, want.end());
    const size_t pos = static_cast<size_t>(first - want.begin());
    EXPECT_LE(pos, target);
    for (size_t k = 0; k < cards.size(); ++k) {
      ASSERT_LT(pos + k, want.size());
      EXPECT_EQ(cards[k]->item_id, want[pos + k]) << "card " << k;
    }
    EXPECT_TRUE(f.hit("card", want[target]));
    EXPECT_TRUE(f.gui.record().has_text(std::to_string(target + 1)));
    EXPECT_TRUE(f.gui.record().has_text(f.view.row_at(target)->content));
    EXPECT_LE(f.view.rows.size(), 100u);
  }
}
