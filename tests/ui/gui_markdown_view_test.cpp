// The Markdown view: what the parser makes of each kind of block and inline, how the
// headless frame lays it out (headings larger, list markers, code, tables in a grid,
// wrapping at the width), the shared text block's table areas and raw form, links
// (only web addresses are opened) and the parse cache.
#include "ui/widgets/markdown_view.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <set>

#include "platform/fake/desktop_fake.h"
#include "support/gui_harness.h"

using namespace vorrel;
using namespace vorrel::markdown;

namespace {

std::string joined(const std::vector<Span>& spans) {
  std::string s;
  for (const Span& sp : spans) s += sp.text;
  return s;
}

std::vector<const PaintOp*> texts(const PaintRecord& rec) { return rec.of_kind(vorrel::OpKind::Text); }

}  // namespace

TEST(MarkdownParse, BlocksOfEachKind) {
  const Document d = parse(
      "# 一级\n\n### 三级\n\n段落 *斜* **粗** `code` ~~删~~ [链接](https://e.com)\n\n"
      "- a\n  - b\n    - c\n\n3) x\n4) y\n\n> 引用\n> > 更深\n\n```cpp\nint x;\n\n```\n\n---\n\n"
      "| 左 | 中 | 右 |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n\n<div>raw</div>\n\n![图](x.png)\n");
  ASSERT_GE(d.blocks.size(), 14u);
  size_t i = 0;
  const auto& b = d.blocks;
  EXPECT_EQ(b[i].kind, BlockKind::Heading);
  EXPECT_EQ(b[i].heading_level, 1);
  EXPECT_EQ(joined(b[i++].spans), "一级");
  EXPECT_EQ(b[i++].heading_level, 3);

  const Block& para = b[i++];
  EXPECT_EQ(para.kind, BlockKind::Paragraph);
  const std::vector<Span> want = {
      {"段落 ", 0, ""},   {"斜", EMPH, ""}, {" ", 0, ""},       {"粗", STRONG, ""}, {" ", 0, ""},
      {"code", CODE, ""}, {" ", 0, ""},     {"删", STRIKE, ""}, {" ", 0, ""},       {"链接", LINK, "https://e.com"}};
  EXPECT_EQ(para.spans, want);

  // Nested bullets: one list level deeper each, the marker's look by level.
  for (int level = 0; level < 3; ++level) {
    const Block& item = b[i++];
    ASSERT_TRUE(item.marker) << level;
    EXPECT_FALSE(item.marker->ordered);
    EXPECT_EQ(item.marker->level, level);
    EXPECT_EQ(item.list_depth, level + 1);
    EXPECT_TRUE(item.tight);
  }
  // An ordered list keeps its start number and delimiter.
  for (int n : {3, 4}) {
    const Block& item = b[i++];
    ASSERT_TRUE(item.marker);
    EXPECT_TRUE(item.marker->ordered);
    EXPECT_EQ(item.marker->number, n);
    EXPECT_EQ(item.marker->delim, ')');
  }
  EXPECT_EQ(b[i].quote_depth, 1);
  EXPECT_EQ(joined(b[i++].spans), "引用");
  EXPECT_EQ(b[i].quote_depth, 2);
  EXPECT_EQ(joined(b[i++].spans), "更深");
  EXPECT_EQ(b[i].kind, BlockKind::Code);
  EXPECT_EQ(b[i++].code, "int x;\n");
  EXPECT_EQ(b[i++].kind, BlockKind::Rule);

  const Block& table = b[i++];
  ASSERT_EQ(table.kind, BlockKind::Table);
  EXPECT_EQ(table.header_rows, 1u);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(joined(table.rows[0][1]), "中");
  EXPECT_EQ(joined(table.rows[1][2]), "3");
  EXPECT_EQ(table.align, (std::vector<char>{'l', 'c', 'r'}));

  // Raw HTML is shown as its text; a picture as a link to it with its description.
  EXPECT_EQ(joined(b[i++].spans), "<div>raw</div>");
  ASSERT_EQ(b[i].spans.size(), 1u);
  EXPECT_EQ(b[i].spans[0], (Span{"图", LINK, "x.png"}));
}

TEST(MarkdownParse, HardBreaksAndEmptyInput) {
  EXPECT_TRUE(parse("").blocks.empty());
  const Document d = parse("一行  \n二行\n三行");
  ASSERT_EQ(d.blocks.size(), 1u);
  EXPECT_EQ(d.blocks[0].spans, (std::vector<Span>{{"一行", 0, ""}, {"\n", 0, ""}, {"二行 三行", 0, ""}}));
}

struct ViewFixture {
  test::GuiHarness gui{{400, 600}};
  MarkdownCache cache;
  platform::fake::FakeShell shell;
  MarkdownStyle style{.shell = &shell};
  std::string text;
  float width = 300;
  test::GuiHarness::Body body = [this] {
    ImGui::SetCursorScreenPos({10, 10});
    ImGui::BeginChild("view", {width, 560});
    markdown_view(cache, text, style);
    ImGui::EndChild();
  };
  const PaintRecord& draw(std::string t) {
    text = std::move(t);
    gui.frame(body);
    return gui.record();
  }
};

TEST(MarkdownView, HeadingsListsCodeAndRules) {
  ViewFixture f;
  const PaintRecord& rec = f.draw("# Title\n\nBody text\n\n- one\n- two\n\n1. first\n\n```\ncode line\n```\n\n---\n");
  const PaintOp* title = rec.find_text("Title");
  const PaintOp* body = rec.find_text("Body text");
  ASSERT_TRUE(title && body);
  EXPECT_GT(title->font_size, body->font_size);
  EXPECT_LT(title->rect.max.y, body->rect.min.y);
  // Bullets are drawn as dots left of their items; an ordered item keeps its number.
  const PaintOp* one = rec.find_text("one");
  ASSERT_TRUE(one);
  EXPECT_GT(one->rect.min.x, body->rect.min.x);
  EXPECT_EQ(rec.of_kind(vorrel::OpKind::CircleFilled).size(), 2u);
  const PaintOp* num = rec.find_text("1.");
  ASSERT_TRUE(num);
  EXPECT_LT(num->rect.max.x, rec.find_text("first")->rect.min.x);
  // The code keeps its text on a box of its own; the markers are not shown as text.
  const PaintOp* code = rec.find_text("code line");
  ASSERT_TRUE(code);
  EXPECT_FALSE(rec.has_text("```"));
  EXPECT_FALSE(rec.has_text("# Title"));
  EXPECT_FALSE(rec.has_text("- one"));
  bool boxed = false;
  for (const PaintOp* r : rec.of_kind(vorrel::OpKind::RectFilled))
    boxed |= r->rect.min.y < code->rect.min.y && r->rect.max.y > code->rect.max.y;
  EXPECT_TRUE(boxed);
}

TEST(MarkdownView, WrapsAtTheWidthAndCutsLongWords) {
  ViewFixture f;
  f.width = 200;
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  const std::string long_word(120, 'x');
  const PaintRecord& rec =
      f.draw(words + "\n\n" + long_word + "\n\n中文字符串可以在任意两个字之间断开，不需要空格来换行。");
  std::set<float> rows;
  size_t xs = 0;
  for (const PaintOp* t : texts(rec)) {
    EXPECT_LE(t->rect.max.x, 10 + 200 + 0.5f) << t->text;
    rows.insert(t->rect.min.y);
    xs += std::count(t->text.begin(), t->text.end(), 'x');
  }
  EXPECT_GT(rows.size(), 6u);
  EXPECT_EQ(xs, long_word.size()) << "every character of the long word is drawn";
}

TEST(MarkdownView, TableCellsFormAGrid) {
  ViewFixture f;
  const PaintRecord& rec = f.draw("| 名称 | Value |\n|---|--:|\n| a | 1 |\n| longer name | 22 |\n");
  const PaintOp* head = rec.find_text("Value");
  const PaintOp* a = rec.find_text("a");
  const PaintOp* longer = rec.find_text("longer name");
  const PaintOp* one = rec.find_text("1");
  const PaintOp* two = rec.find_text("22");
  ASSERT_TRUE(head && a && longer && one && two);
  EXPECT_EQ(a->rect.min.x, longer->rect.min.x);
  // The second column starts after the widest cell of the first and is right-aligned.
  EXPECT_GT(one->rect.min.x, longer->rect.max.x);
  EXPECT_FLOAT_EQ(one->rect.max.x, two->rect.max.x);
  EXPECT_LT(head->rect.max.y, a->rect.min.y);
  EXPECT_LT(a->rect.max.y, longer->rect.min.y);
}

TEST(MarkdownView, OnlyWebLinksOpen) {
  struct Case {
    std::string url;
    bool opens;
  };
  const Case cases[] = {{"https://example.com/a", true}, {"HTTP://example.com", true},   {"www.example.com", true},
                        {"file:///etc/passwd", false},   {"javascript:alert(1)", false}, {"/usr/bin/xterm", false}};
  for (const Case& c : cases) {
    ViewFixture f;
    f.draw("see [here](" + c.url + ")");
    ASSERT_TRUE(f.gui.click_hit("md-link", 0, f.body)) << c.url;
    EXPECT_EQ(f.shell.opened.size(), c.opens ? 1u : 0u) << c.url;
  }
}

TEST(MarkdownCache, ParsesATextOnceAndKeepsTheRecentOnes) {
  MarkdownCache cache;
  const Document* first = &cache.get("# a");
  EXPECT_EQ(&cache.get("# a"), first);
  EXPECT_EQ(cache.size(), 1u);
  for (size_t i = 0; i < MARKDOWN_CACHE_LIMIT + 10; ++i) (void)cache.get("text " + std::to_string(i));
  EXPECT_EQ(cache.size(), MARKDOWN_CACHE_LIMIT);
  // The oldest text was dropped and is parsed again.
  EXPECT_EQ(cache.get("# a").blocks.size(), 1u);
  EXPECT_EQ(cache.size(), MARKDOWN_CACHE_LIMIT);
}

TEST(TextSection, TablesScrollOnTheirOwnAndRawShowsTheSource) {
  test::GuiHarness gui{{400, 600}};
  MarkdownCache cache;
  MarkdownStyle style;
  std::string wide = "| " + std::string(80, 'w') + " | b |\n|---|---|\n| 1 | 2 |\n";
  const std::string text = "intro text\n\n" + wide + "\nafter";
  bool rendered = true;
  auto body = [&] {
    ImGui::SetCursorScreenPos({10, 10});
    ImGui::BeginChild("outer", {300, 560});
    collapsible_text_section(cache, text, rendered, {2, 7}, style);
    ImGui::EndChild();
  };
  gui.frame(body);
  gui.frame(body);
  const PaintRecord& rec = gui.record();
  // Three areas (text, table, text), each the full width; only the table's is wider.
  ImGuiWindow* seg[3] = {};
  for (int u = 0; u < 3; ++u) {
    const std::string id = "md-2-7-" + std::to_string(u);
    ImGuiContext& g = *gui.context();
    for (ImGuiWindow* w : g.Windows)
      if (std::string_view(w->Name).find(id) != std::string_view::npos) seg[u] = w;
    ASSERT_TRUE(seg[u]) << u;
    EXPECT_FLOAT_EQ(seg[u]->Size.x, 300);
  }
  EXPECT_EQ(seg[0]->ScrollMax.x, 0);
  EXPECT_GT(seg[1]->ScrollMax.x, 0);
  EXPECT_EQ(seg[2]->ScrollMax.x, 0);
  EXPECT_EQ(seg[1]->ScrollMax.y, 0) << "the area fits its content vertically";
  EXPECT_TRUE(rec.has_text("intro text"));
  EXPECT_TRUE(rec.has_text("after"));
  EXPECT_FALSE(rec.has_text("|---|---|"));

  rendered = false;
  gui.frame(body);
  EXPECT_TRUE(gui.record().has_text(text)) << "the raw form shows the whole source";
  // A blank text is never rendered.
  const std::string blank = "  \n ";
  auto blank_body = [&] { collapsible_text_section(cache, blank, true, {2, 8}, style); };
  gui.frame(blank_body);
  EXPECT_TRUE(gui.record().has_text(blank));
}

namespace {
std::vector<std::string> g_observed;
void record_observed(std::string_view text) { g_observed.emplace_back(text); }
}  // namespace

// The raw view of a long text looks for characters the fonts lack once per text, not
// on every frame; a changed text is looked at again, and the view's height follows
// its lines.
TEST(TextSection, RawViewLooksAtEachTextOnce) {
  test::GuiHarness gui{{400, 600}};
  MarkdownCache cache;
  MarkdownStyle style;
  g_observed.clear();
  std::string text = "第一行 饕餮\nsecond\nthird";
  float height = 0;
  auto body = [&] {
    set_text_observer(record_observed);  // in place of the harness's fonts, for this view
    collapsible_text_section(cache, text, false, {2, 9}, style);
    height = ImGui::GetItemRectSize().y;
  };
  auto count = [&](const std::string& t) { return std::count(g_observed.begin(), g_observed.end(), t); };
  for (int i = 0; i < 5; ++i) gui.frame(body);
  EXPECT_EQ(count(text), 1);
  const float three_lines = height;
  EXPECT_TRUE(gui.record().has_text(text));

  const std::string before = text;
  text += "\n麒麟";
  for (int i = 0; i < 3; ++i) gui.frame(body);
  EXPECT_EQ(count(text), 1) << "a changed text is new";
  EXPECT_EQ(count(before), 1);
  EXPECT_GT(height, three_lines);
  set_text_observer(nullptr);
}
