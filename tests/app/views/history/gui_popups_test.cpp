// Menus, hover panels and tooltips of the history window in the default 612-point
// window: kept inside it, on an opaque fill, a tooltip never over an open menu, and
// a menu closed once the window was hidden. Then the colours a card cuts its icons
// out in, the rule between pinned cards, and the clear button's double click.
#include <gtest/gtest.h>

#include "app/views/history/title_bar.h"
#include "gui_history_fixture.h"
#include "gui_panels_fixture.h"
#include "ui/render/fonts.h"
#include "ui/widgets/popup_place.h"

using namespace vorrel;
using test::HistoryFixture;
using test::PanelFixture;

namespace {

const Rect WINDOW{{0, 0}, {612, 780}};

bool inside(const Rect& r, const Rect& area) {
  return r.min.x >= area.min.x && r.min.y >= area.min.y && r.max.x <= area.max.x && r.max.y <= area.max.y;
}

// The frames of the popups drawn in the last frame (their names and fills).
std::vector<const PaintOp*> popup_frames(const test::GuiHarness& gui) {
  std::vector<const PaintOp*> out;
  for (const PaintOp& op : gui.record().ops)
    if (op.kind == OpKind::RectFilled && (op.text.starts_with("##popup_") || op.text.starts_with("##Tooltip")))
      out.push_back(&op);
  return out;
}

std::string describe(const Rect& r) {
  return "(" + std::to_string(r.min.x) + "," + std::to_string(r.min.y) + ")-(" + std::to_string(r.max.x) + "," +
         std::to_string(r.max.y) + ")";
}

// Many tasks with long names: a menu well wider than what is left right of a button.
std::vector<AiTask> long_tasks() {
  std::vector<AiTask> out;
  for (int i = 0; i < 6; ++i)
    out.push_back(test::make_task("把这段文字翻译成英文并整理成要点 " + std::to_string(i), TaskKind::Text));
  return out;
}

}  // namespace

TEST(PopupPlace, MovedLeftOrUpToStayInside) {
  const Rect area{{0, 0}, {612, 780}};
  struct Case {
    Rect anchor;
    ImVec2 size;
    ImVec2 want;
  } cases[] = {
      {{{100, 100}, {140, 144}}, {200, 300}, {100, 144}},  // room below and right: at the anchor
      {{{522, 100}, {564, 144}}, {300, 200}, {312, 144}},  // moved left to the right edge
      {{{522, 700}, {564, 744}}, {300, 200}, {312, 500}},  // no room below: above the anchor
      {{{100, 300}, {140, 344}}, {200, 600}, {100, 180}},  // no room below nor above: up to the bottom
      {{{100, 100}, {140, 144}}, {800, 900}, {0, 0}},      // larger than the area: its top-left corner
      {{{-20, -30}, {10, -10}}, {100, 100}, {0, 0}},       // an anchor partly outside
  };
  for (const Case& c : cases) {
    const ImVec2 at = place_popup(c.anchor, c.size, area);
    EXPECT_FLOAT_EQ(at.x, c.want.x) << describe(c.anchor);
    EXPECT_FLOAT_EQ(at.y, c.want.y) << describe(c.anchor);
  }
}

TEST(Popups, TheCardMenuStaysInsideTheWindowOnAnOpaqueFill) {
  for (bool dark : {true, false}) {
    HistoryFixture f;
    ImGui::SetCurrentContext(f.gui.context());
    apply_theme(dark);
    f.saved.tasks = long_tasks();
    std::vector<int64_t> ids;
    for (int i = 0; i < 14; ++i) ids.push_back(f.add(ItemKind::Text, "entry " + std::to_string(i), 1000 + i));
    f.reload();
    // The first card (at the top) and the last one that shows (near the bottom).
    for (int64_t id : {ids.back(), ids[3]}) {
      ASSERT_TRUE(f.click("ai", id)) << id;
      f.frame();
      f.frame();
      const auto frames = popup_frames(f.gui);
      ASSERT_EQ(frames.size(), 1u) << "the menu is up";
      EXPECT_TRUE(inside(frames[0]->rect, WINDOW)) << describe(frames[0]->rect);
      EXPECT_EQ(alpha(frames[0]->color), 255) << "opaque";
      EXPECT_EQ(frames[0]->color, theme().extreme_bg) << "the colour the rows cut their icons out in";
      for (const AiTask& t : f.saved.tasks) {
        const PaintOp* row = f.gui.record().find_hit(t.name, 0);
        ASSERT_TRUE(row) << t.name;
        EXPECT_TRUE(inside(row->rect, frames[0]->rect)) << t.name << " " << describe(row->rect);
      }
      const PaintOp* add = f.gui.record().find_hit("new_task", 0);
      ASSERT_TRUE(add);
      EXPECT_TRUE(inside(add->rect, WINDOW)) << "＋ 新任务 can be seen and clicked: " << describe(add->rect);
      ASSERT_TRUE(f.gui.click_hit("new_task", 0, f.body));
      EXPECT_EQ(f.new_task_targets.size(), id == ids.back() ? 1u : 2u);
    }
  }
  use_theme_colors(true);
}

TEST(Popups, TheRunMenuStaysInsideTheWindow) {
  PanelFixture f;
  f.app->saved_config.tasks = long_tasks();
  ASSERT_TRUE(write_clipboard(f.clipboard, ItemKind::Text, "剪贴板上的文字", std::nullopt));
  ASSERT_TRUE(f.click("title-run"));
  f.frame();
  f.frame();
  const auto frames = popup_frames(f.gui);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(inside(frames[0]->rect, WINDOW)) << describe(frames[0]->rect);
  for (const AiTask& t : f.app->saved_config.tasks) {
    const PaintOp* row = f.gui.record().find_hit(t.name, 0);
    ASSERT_TRUE(row) << t.name;
    EXPECT_TRUE(inside(row->rect, WINDOW)) << t.name << " " << describe(row->rect);
  }
}

TEST(Popups, TooltipsAndHoverPanelsStayInsideAndOpaque) {
  HistoryFixture f;
  for (int i = 0; i < 14; ++i) f.add(ItemKind::Text, std::string(300, 'w') + " " + std::to_string(i), 1000 + i);
  const int64_t result = f.add(ItemKind::Text, std::string(300, 'w') + " with a result", 500);
  {
    auto db = f.shared->db.lock();
    ASSERT_TRUE(db->set_ai_result(result, std::string(400, 'r') + " 结果的预览", std::nullopt));
  }
  f.reload();
  // The last card sits at the bottom of a list scrolled to its end.
  f.view.scroll_to_item = result;
  f.frame();
  f.hover_card(result);
  struct Case {
    const char* salt;
    std::string text;  // the start of what the panel says
  } cases[] = {{"detail", "展开详情"}, {"paste_result", std::string(20, 'r')}, {"paste", std::string(20, 'w')}};
  for (const Case& c : cases) {
    const PaintOp* h = f.hit(c.salt, result);
    ASSERT_TRUE(h) << c.salt;
    // At the hit area's bottom-right corner.
    f.gui.hover({h->rect.max.x - 1, h->rect.max.y - 1}, f.body);
    f.frame();
    const auto frames = popup_frames(f.gui);
    ASSERT_EQ(frames.size(), 1u) << c.salt;
    EXPECT_TRUE(inside(frames[0]->rect, WINDOW)) << c.salt << " " << describe(frames[0]->rect);
    EXPECT_EQ(alpha(frames[0]->color), 255) << c.salt;
    // What the panel says (recorded after its frame) lies inside that frame.
    const auto& ops = f.gui.record().ops;
    size_t said = 0;
    for (size_t i = static_cast<size_t>(frames[0] - ops.data()) + 1; i < ops.size(); ++i) {
      if (ops[i].kind != OpKind::Text || ops[i].text.find(c.text) == std::string::npos) continue;
      ++said;
      EXPECT_TRUE(inside(ops[i].rect, frames[0]->rect.expand(0.5f))) << c.salt << " " << describe(ops[i].rect);
    }
    EXPECT_GT(said, 0u) << c.salt;
  }
}

TEST(Popups, ATooltipIsNeverDrawnOverAnOpenMenu) {
  HistoryFixture f;
  const int64_t a = f.add(ItemKind::Text, "first entry", 2000);
  f.add(ItemKind::Text, "second entry", 1000);
  f.reload();
  ASSERT_TRUE(f.click("ai", a));
  f.frame();
  // The pointer on the card's content, whose tooltip would cover the menu below it.
  f.gui.hover(f.hit("paste", a)->rect.center(), f.body);
  f.frame();
  EXPECT_TRUE(f.gui.record().has_text("总结 [文本]")) << "the menu is still open";
  for (const PaintOp* op : popup_frames(f.gui)) EXPECT_FALSE(op->text.starts_with("##Tooltip")) << "a tooltip over it";
}

TEST(Popups, AMenuLeftOpenIsClosedWhenTheWindowWasHidden) {
  HistoryFixture f;
  const int64_t a = f.add(ItemKind::Text, "entry", 2000);
  f.reload();
  ASSERT_TRUE(f.click("ai", a));
  f.frame();
  ASSERT_TRUE(f.gui.record().has_text("总结 [文本]"));
  // Hidden: frames in which the history view is not drawn.
  f.gui.frame({});
  f.gui.frame({});
  f.frame();
  EXPECT_FALSE(f.gui.record().has_text("总结 [文本]")) << "the menu closed with the window";
  // The first click on the button after the show opens it.
  ASSERT_TRUE(f.click("ai", a));
  f.frame();
  EXPECT_TRUE(f.gui.record().has_text("总结 [文本]")) << "one click opens the menu";
}

TEST(CardColours, IconsAreCutOutInTheColourTheCardIsDrawnOn) {
  for (bool dark : {true, false}) {
    HistoryFixture f;
    ImGui::SetCurrentContext(f.gui.context());
    apply_theme(dark);
    const int64_t a = f.add(ItemKind::Text, "entry", 2000);
    f.reload();
    f.hover_card(a);
    const Color window_fill = ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
    EXPECT_EQ(alpha(window_fill), 255) << "the window is opaque";
    const PaintOp* ai = f.gui.record().find_icon(Icon::AiGlyph);
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->background, window_fill) << (dark ? "dark" : "light");
    EXPECT_EQ(ai->color, theme().hyperlink);
  }
  use_theme_colors(true);
}

TEST(CardColours, TheRunButtonOfTheTitleBarIsAccented) {
  PanelFixture f;
  f.frame();
  const PaintOp* run = f.hit("title-run");
  ASSERT_TRUE(run);
  for (bool hovered : {false, true}) {
    if (hovered) f.gui.hover(run->rect.center(), f.body);
    const PaintOp* icon = nullptr;
    for (const PaintOp* op : f.gui.record().icons(Icon::AiGlyph))
      if (inside(op->rect, run->rect)) icon = op;
    ASSERT_TRUE(icon) << hovered;
    EXPECT_EQ(icon->color, theme().hyperlink) << (hovered ? "hovered" : "at rest");
  }
}

TEST(CardColours, AdjacentPinnedCardsKeepTheRuleBetweenThem) {
  HistoryFixture f;
  const int64_t a = f.add(ItemKind::Text, "pinned a", 2000);
  const int64_t b = f.add(ItemKind::Text, "pinned b", 1000);
  f.sql("UPDATE items SET pinned = 1");
  f.reload();
  f.frame();
  const Rect first = f.hit("card", a)->rect, second = f.hit("card", b)->rect;
  ASSERT_FLOAT_EQ(first.max.y, second.min.y);
  // The rule under the first card, in what it covers on the screen: nothing the second
  // card fills later may paint over it.
  std::optional<Rect> rule;
  size_t rule_at = 0;
  const auto& ops = f.gui.record().ops;
  for (size_t i = 0; i < ops.size(); ++i) {
    const PaintOp& op = ops[i];
    if (op.color != theme().window_border || op.rect.min.x != first.min.x) continue;
    if (op.kind == OpKind::Line && op.rect.min.y == first.max.y)
      rule = Rect{{op.rect.min.x, op.rect.min.y - op.width / 2}, {op.rect.max.x, op.rect.max.y + op.width / 2}};
    else if (op.kind == OpKind::RectFilled && op.rect.max.y == first.max.y && op.rect.height() <= 1)
      rule = op.rect;
    else
      continue;
    rule_at = i;
    break;
  }
  ASSERT_TRUE(rule) << "a rule under the first card";
  for (size_t i = rule_at + 1; i < ops.size(); ++i) {
    const PaintOp& op = ops[i];
    if (op.kind != OpKind::RectFilled || op.color == theme().window_border) continue;
    const bool covers = op.rect.min.y < rule->max.y && op.rect.max.y > rule->min.y && op.rect.min.x < rule->max.x &&
                        op.rect.max.x > rule->min.x;
    EXPECT_FALSE(covers) << "painted over the rule: " << describe(op.rect);
  }
}

TEST(TitleBar, ADoubleClickOnDeleteSelectedDoesNotClearTheHistory) {
  PanelFixture f;
  const int64_t a = f.add(ItemKind::Text, "a", std::nullopt, 1);
  const int64_t b = f.add(ItemKind::Text, "b", std::nullopt, 2);
  f.reload();
  f.app->history.selected_ids = {a};
  f.frame();
  const ImVec2 at = f.hit("title-clear")->rect.center();
  f.gui.hover(at, f.body);
  // Two clicks in a row where the button is: the first deletes the selection, the
  // second meets "清空历史…" under the pointer and is ignored.
  f.gui.click(at, f.body);
  f.gui.click(at, f.body);
  f.frame();
  EXPECT_EQ(f.stored_ids(), std::vector<int64_t>{b}) << "only the selected entry went";
  // Once the pointer has left the button and come back, it clears (after its question).
  f.gui.hover({5, 5}, f.body);
  f.gui.hover(at, f.body);
  f.gui.click(at, f.body);
  EXPECT_EQ(f.stored_ids(), std::vector<int64_t>{b});
  ASSERT_TRUE(f.click("清空"));
  EXPECT_TRUE(f.stored_ids().empty());
}
