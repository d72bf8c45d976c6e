/*
 * Draws the shared small widgets in a GuiHarness and compares the recorded paint operations and
 * the returned responses with exact colours, sizes and positions. Where the pointer matters, a
 * test runs its body lambda once at rest, then gives the same lambda to hover or click and reads
 * the new record. Values written inside a body are therefore set again on each run, and results
 * that must outlast a frame are counted or or-ed together. Item comparison and the file list
 * preview are plain functions, tested without a window.
 */
#include "ui/widgets/widgets.h"

#include <gtest/gtest.h>

#include "config/tasks.h"
#include "support/gui_harness.h"
#include "ui/render/fonts.h"

using namespace vorrel;

namespace {

// Returns the earliest filled rectangle that is not part of an icon, which for a lone button is
// its background, or null if nothing was filled. The pointer refers into `rec`, so it has to be
// fetched again after another frame.
const PaintOp* first_fill(const PaintRecord& rec) {
  for (const auto& op : rec.ops)
    if (op.kind == OpKind::RectFilled && !op.in_icon) return &op;
  return nullptr;
}

}  // namespace

TEST(IconButtons, RestAndHoverColoursPerButton) {
  struct Case {
    const char* name;
    std::function<Response()> draw;
    Color rest_icon, hover_fill, hover_icon;
  };
  const ThemeColors& th = theme();
  // Made-up colours such as rgb(1, 2, 3) show that a button uses the colour it was given and not
  // one from the theme. The tinted button keeps its icon colour under the pointer, while the
  // toggle button uses its given colour as the hover fill.
  const std::vector<Case> cases{
      {"icon", [] { return icon_button(Icon::Copy, 40, 44, "复制"); }, th.weak_text, th.hovered_fill, th.hovered_fg},
      {"close", [] { return close_icon_button(Icon::Copy, 40, 44, "关闭"); }, th.weak_text, DANGER_RED, WHITE},
      {"danger", [] { return danger_icon_button(Icon::AiGlyph, 40, 44, "删除"); }, DANGER_RED, DANGER_RED, WHITE},
      {"tinted", [] { return tinted_icon_button("t", 3, Icon::Copy, 34, 48, "t", rgb(1, 2, 3), rgb(9, 9, 9)); },
       rgb(1, 2, 3), th.hovered_fill, rgb(1, 2, 3)},
      {"toggle", [] { return toggle_icon_button("g", 3, Icon::Copy, 34, 48, "g", rgb(7, 7, 7), rgb(9, 9, 9)); },
       th.weak_text, rgb(7, 7, 7), th.hovered_fg},
  };
  for (const auto& c : cases) {
    test::GuiHarness gui;
    Response r;
    auto body = [&] {
      ImGui::SetCursorScreenPos({50, 50});
      r = c.draw();
    };
    gui.frame(body);
    const PaintOp* icon = gui.record().of_kind(OpKind::Icon).at(0);
    EXPECT_EQ(icon->color, c.rest_icon) << c.name;
    // Bears on the tinted and toggle buttons: at rest they draw either no fill or one in
    // extreme_bg. The null test comes first so that a colour is read only from a fill that exists.
    EXPECT_EQ(first_fill(gui.record()) == nullptr || first_fill(gui.record())->color == theme().extreme_bg ||
                  std::string(c.name) == "close" || std::string(c.name) == "icon" || std::string(c.name) == "danger",
              true);
    // The icon is shrunk by 0.24 of the shorter side.
    const float inset = 0.24f * std::min(r.rect.width(), r.rect.height());
    EXPECT_FLOAT_EQ(icon->rect.min.x, r.rect.min.x + inset) << c.name;
    gui.hover(r.rect.center(), body);
    ASSERT_TRUE(r.hovered) << c.name;
    const PaintOp* fill = first_fill(gui.record());
    ASSERT_TRUE(fill) << c.name;
    EXPECT_EQ(fill->color, c.hover_fill) << c.name;
    EXPECT_EQ(fill->rect, r.rect) << c.name;
    // Looked up again because the earlier pointer belongs to the record of the resting frame.
    icon = gui.record().of_kind(OpKind::Icon).at(0);
    EXPECT_EQ(icon->color, c.hover_icon) << c.name;
    EXPECT_EQ(icon->background, c.hover_fill) << c.name;  // cut-outs take the hover fill
  }
}

TEST(IconButtons, ClickReportsOnceAndTooltipShowsTheText) {
  test::GuiHarness gui;
  int clicks = 0;
  auto body = [&] {
    ImGui::SetCursorScreenPos({10, 10});
    // The body runs once a frame, so the count would pass 1 if `clicked` stayed true after the
    // frame of the click.
    if (icon_button(Icon::Settings, 42, 50, "设置").clicked) ++clicks;
  };
  gui.frame(body);
  EXPECT_FALSE(gui.record().has_text("设置"));
  gui.hover({30, 30}, body);
  EXPECT_TRUE(gui.record().has_text("设置"));
  EXPECT_EQ(clicks, 0);
  gui.click({30, 30}, body);
  EXPECT_EQ(clicks, 1);
  gui.frame(body);
  EXPECT_EQ(clicks, 1);
}

TEST(IconButtons, LabelButtonGrowsByItsCount) {
  test::GuiHarness gui;
  float w0 = 0, w7 = 0, drawn7 = 0;
  gui.frame([&] {
    w0 = icon_label_button_width(40, 44, std::nullopt);
    w7 = icon_label_button_width(40, 44, 7);
    drawn7 = icon_label_button("del", Icon::Trash, 40, 44, 7, "删除所选", theme().extreme_bg).rect.width();
  });
  EXPECT_FLOAT_EQ(w0, 40);
  // The inset of 0.24 * 40 = 9.6 is given up for a gap of 2 and the digits: 32.4 plus the width of
  // "7" at size 12. The drawn button must agree with this width, which is worked out without
  // drawing.
  EXPECT_FLOAT_EQ(w7, 40 - 0.24f * 40 + 2 + text_size(12, "7").x);
  EXPECT_FLOAT_EQ(drawn7, w7);
  const PaintOp* digits = gui.record().find_text("7");
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->color, DANGER_RED);
  EXPECT_FLOAT_EQ(digits->font_size, 12);
}

TEST(CheckBox, GeometryOfCheckedAndUncheckedBoxes) {
  struct Case {
    float side;
    bool checked, hovered;
    float radius, stroke;
  };
  const Color fill = rgb(1, 1, 1), accent = rgb(200, 100, 0, 200), border = rgb(5, 5, 5);
  // The radii fit a fifth of the side with a floor of 1: 10 gives 2, 20 gives 4, and 3 gives 1
  // instead of 0.6. The strokes also depend on the state, as the two unhovered boxes of side 10
  // show: 1.4 for the tick, 1 for the outline.
  for (Case c : {Case{10, true, false, 2, 1.4f}, Case{3, true, false, 1, 1.2f}, Case{10, false, false, 2, 1},
                 Case{20, false, true, 4, 1.8f}, Case{10, true, true, 2, 1.4f}}) {
    test::GuiHarness gui;
    gui.frame([&] {
      Painter p = Painter::current();
      // The area is 10 wider than it is high, so a centred square starts at x = 5 whatever its
      // side.
      paint_check_box(p, {{0, 0}, {c.side + 10, c.side}}, c.checked, c.hovered, fill, accent, border);
    });
    const auto& ops = gui.record().ops;
    if (c.checked) {
      size_t i = 0;
      // A checked box under the pointer gets a faint halo, 16 wide for a side of 10. It is painted
      // first, beneath the box, and moves the box and its tick one place on in the list.
      if (c.hovered) {
        EXPECT_EQ(ops[0].color, scale_color(accent, 0.18f));
        EXPECT_FLOAT_EQ(ops[0].rect.width(), c.side * 1.6f);
        i = 1;
      }
      EXPECT_EQ(ops[i].color, accent);
      EXPECT_FLOAT_EQ(ops[i].rounding, c.radius) << c.side;
      EXPECT_FLOAT_EQ(ops[i].rect.min.x, 5);  // the square is centred
      EXPECT_EQ(ops[i + 1].kind, OpKind::Polyline);
      EXPECT_EQ(ops[i + 1].color, WHITE);
      EXPECT_FLOAT_EQ(ops[i + 1].width, c.stroke) << c.side;
    } else {
      // An unchecked box has no halo when hovered; only its outline changes to the accent colour,
      // so the fill stays first.
      EXPECT_EQ(ops[0].color, fill);
      EXPECT_FLOAT_EQ(ops[0].rounding, c.radius);
      EXPECT_EQ(ops[1].kind, OpKind::RectStroke);
      EXPECT_EQ(ops[1].color, c.hovered ? accent : border);
      EXPECT_FLOAT_EQ(ops[1].width, c.stroke);
    }
  }
}

TEST(SearchClear, EmptyTextShowsNothingAndAClickEmptiesIt) {
  test::GuiHarness gui;
  std::string text;
  bool cleared = false;
  const Rect field{{100, 100}, {300, 124}};
  auto body = [&] { cleared |= search_clear_button("s", field, text); };
  gui.frame(body);
  // No operation at all also means no hit area, so an empty field has nothing to click.
  EXPECT_TRUE(gui.record().ops.empty());
  text = "abc";
  gui.frame(body);
  ASSERT_TRUE(gui.record().find_hit("search-clear"));
  const Rect hit = gui.record().find_hit("search-clear")->rect;
  // A square of 14, ending 4 short of the field's right edge at 300 and centred on its middle
  // line, y = 112.
  EXPECT_EQ(hit, (Rect{{282, 105}, {296, 119}}));
  const PaintOp* icon = gui.record().find_icon(Icon::Close);
  EXPECT_EQ(icon->rect, hit);  // not shrunk
  EXPECT_EQ(icon->color, theme().weak_text);
  gui.hover(hit.center(), body);
  EXPECT_EQ(gui.record().find_icon(Icon::Close)->color, theme().strong_text);
  EXPECT_TRUE(gui.record().has_text("清空搜索"));
  gui.click(hit.center(), body);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(text, "");
}

TEST(SameItems, FlagsUnmatchedElementsCountingDuplicates) {
  AiTask a;
  a.name = "A";
  AiTask b = a;
  b.prompt = "changed";
  using V = std::vector<AiTask>;
  // The result has one flag per element of the first list, true where no partner is left in the
  // second. Each partner serves once: the first `a` takes the only one and the second is flagged.
  // Surplus elements of the second list are not reported, so finding those takes a call with the
  // lists swapped.
  EXPECT_EQ(same_items_unordered(V{a, a}, V{a}), (std::vector<bool>{false, true}));
  EXPECT_EQ(same_items_unordered(V{a}, V{a, a}), (std::vector<bool>{false}));
  EXPECT_EQ(same_items_unordered(V{a, b}, V{b, a}), (std::vector<bool>{false, false}));
  EXPECT_EQ(same_items_unordered(V{b}, V{a}), (std::vector<bool>{true}));
  EXPECT_EQ(same_items_unordered(V{a}, V{}), (std::vector<bool>{true}));
  EXPECT_TRUE(same_items_unordered(V{}, V{a}).empty());
  AutoRule r;
  r.name = "r";
  EXPECT_EQ(same_items_unordered(std::vector<AutoRule>{r}, std::vector<AutoRule>{r}), (std::vector<bool>{false}));
}

TEST(SmallWidgets, FormLabelCutsLongTextAndSectionHeadingDrawsItsRule) {
  test::GuiHarness gui;
  Response label;
  auto body = [&] {
    ImGui::SetCursorScreenPos({0, 0});
    label = form_label("名称");
    ImGui::SetCursorScreenPos({0, 40});
    form_label("a label far too long for the cell");
    ImGui::SetCursorScreenPos({0, 80});
    section_heading("模型");
  };
  gui.frame(body);
  EXPECT_TRUE(gui.record().has_text("名称"));
  EXPECT_EQ(gui.record().find_text("名称")->color, theme().weak_text);
  EXPECT_FLOAT_EQ(label.rect.width(), 42);
  EXPECT_FLOAT_EQ(label.rect.height(), theme().interact_height);
  auto cut = gui.record().texts_containing("…");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_LE(cut[0]->rect.width(), 42);
  // This point lies on the second label, the one that was cut; hovering it brings up the full
  // text.
  gui.hover({21, 51}, body);
  EXPECT_TRUE(gui.record().has_text("a label far too long for the cell"));
  const auto* heading = gui.record().find_text("模型");
  EXPECT_FLOAT_EQ(heading->font_size, SMALL_TEXT);
  auto lines = gui.record().of_kind(OpKind::Line);
  ASSERT_FALSE(lines.empty());
  // The heading is drawn last in the body, so its rule is the last line recorded.
  EXPECT_EQ(lines.back()->color, theme().window_border);
  EXPECT_FLOAT_EQ(lines.back()->rect.max.x, 612);
}

TEST(DialogTitleBar, CutsTheTitleClosesOnClickAndFollowsTheCorner) {
  for (float margin : {0.0f, 14.0f, 40.0f}) {
    test::GuiHarness gui;
    // With no border the bar's fill starts at the window's very edge, which the rectangles below
    // rely on.
    ImGui::GetStyle().WindowBorderSize = 0;
    bool closed = false;
    float content_top = 0;
    auto body = [&] {
      ImGui::SetNextWindowPos({100, 100});
      ImGui::SetNextWindowSize({300, 200});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {margin, margin});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
      ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_NoDecoration);
      closed = dialog_title_bar("一个非常非常长的对话框标题，长得放不进标题栏里去了，真的很长很长很长");
      content_top = ImGui::GetCursorScreenPos().y;
      ImGui::End();
      ImGui::PopStyleVar(2);
    };
    gui.frame(body);
    auto fills = gui.record().of_kind(OpKind::RectFilled);
    ASSERT_FALSE(fills.empty());
    EXPECT_EQ(fills[0]->rect, (Rect{{100, 100}, {400, 136}}));
    EXPECT_EQ(fills[0]->color, theme().extreme_bg);
    // The content starts below the bar or below the window's padding, whichever reaches further:
    // margins 0 and 14 give 136 plus the spacing, margin 40 gives 140 plus the spacing.
    EXPECT_FLOAT_EQ(content_top, 100 + std::max(36.0f, margin) + ImGui::GetStyle().ItemSpacing.y) << margin;
    auto title = gui.record().texts_containing("…");
    ASSERT_EQ(title.size(), 1u);
    // The title keeps its 14 from the window's left edge for all three margins, and must end by
    // 348, which is 12 short of the close button.
    EXPECT_FLOAT_EQ(title[0]->rect.min.x, 114);
    EXPECT_LE(title[0]->rect.max.x, 400 - 44 - 8);
    ASSERT_TRUE(gui.record().find_hit("关闭"));
    const Rect close = gui.record().find_hit("关闭")->rect;
    EXPECT_EQ(close, (Rect{{360, 100}, {400, 136}}));
    gui.hover(close.center(), body);
    EXPECT_FALSE(closed);
    const PaintOp* red = nullptr;
    for (const auto* f : gui.record().of_kind(OpKind::RectFilled))
      if (f->color == DANGER_RED) red = f;
    ASSERT_TRUE(red);
    // Only the corner shared with the window is rounded, by the window's own radius; a square one
    // would stick out past the dialog's outline.
    EXPECT_EQ(red->corners, ImDrawFlags_RoundCornersTopRight);
    EXPECT_FLOAT_EQ(red->rounding, 6);
    bool clicked = false;
    auto watch = [&] {
      body();
      // `closed` is overwritten each time the body runs, so a click reported in one frame is kept
      // here.
      clicked |= closed;
    };
    gui.click(close.center(), watch);
    EXPECT_TRUE(clicked);
    gui.frame(body);
    EXPECT_FALSE(closed);
  }
}

TEST(HoverPanels, PreviewSectionOnlyForNonBlankPreviews) {
  test::GuiHarness gui;
  Response r;
  std::optional<std::string> preview;
  auto body = [&] {
    ImGui::PushStyleColor(ImGuiCol_Text, theme().text);
    ImGui::SetCursorScreenPos({10, 10});
    r = preview_icon_button("open_url", 5, Icon::OpenLink, 34, 48, "打开链接", preview, PreviewStyle::Accent,
                            theme().panel_fill);
    ImGui::PopStyleColor();
  };
  gui.frame(body);
  EXPECT_EQ(gui.record().find_icon(Icon::OpenLink)->color, theme().hyperlink);  // accent at rest
  // A preview of nothing but white space counts as none: the tooltip shows just its title, without
  // the strong colour the title takes above a preview.
  preview = " \n ";
  gui.hover({20, 20}, body);
  ASSERT_TRUE(gui.record().has_text("打开链接"));
  EXPECT_NE(gui.record().find_text("打开链接")->color, theme().strong_text);
  EXPECT_FALSE(gui.record().has_text(" \n "));
  // One unbroken run of letters has no space to wrap at, so the panel must break inside the word
  // to stay within 588.
  preview = std::string(2000, 'x');
  gui.hover({20, 20}, body);
  EXPECT_EQ(gui.record().find_text("打开链接")->color, theme().strong_text);
  const PaintOp* long_text = gui.record().find_text(*preview);
  ASSERT_TRUE(long_text);
  EXPECT_EQ(long_text->color, theme().weak_text);
  EXPECT_LE(long_text->rect.width(), 612 - 24);
  EXPECT_GT(long_text->rect.height(), 3 * ImGui::GetFontSize());  // wrapped
}

TEST(HoverPanels, FileListPreview) {
  EXPECT_EQ(file_list_preview({"/a/x.txt", "/b/y.png", "z"}, 5), "x.txt\ny.png\nz");
  std::vector<std::string> seven{"/1", "/2", "/3", "/4", "/5", "/6", "/7"};
  // Past the limit the last line gives the total, 7, and not the 2 names left out.
  EXPECT_EQ(file_list_preview(seven, 5), "1\n2\n3\n4\n5\n…共 7 个文件");
  // A path that ends without a file name is shown whole, so its line is not blank.
  EXPECT_EQ(file_list_preview({"/"}, 5), "/");
  // The byte 0xFF cannot occur in UTF-8; it is replaced by U+FFFD so that the text can still be
  // drawn.
  EXPECT_EQ(file_list_preview({"/d/\xff.txt"}, 5), "\xef\xbf\xbd.txt");
}

// The bar is filled inside the window's border: the outline goes on round the title bar
// as round the rest of the dialog instead of stopping under it.
TEST(DialogTitleBar, LeavesTheWindowsBorderVisible) {
  for (float border : {0.0f, 1.0f}) {
    test::GuiHarness gui;
    ImGui::GetStyle().WindowBorderSize = border;
    gui.frame([] {
      ImGui::SetNextWindowPos({100, 100});
      ImGui::SetNextWindowSize({300, 200});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {14, 10});
      ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_NoDecoration);
      dialog_title_bar("新任务");
      ImGui::End();
      ImGui::PopStyleVar();
    });
    auto fills = gui.record().of_kind(OpKind::RectFilled);
    ASSERT_FALSE(fills.empty());
    // A border of 1 moves the left, top and right edges in to 101, 101 and 399. The bottom stays
    // at 136, so the bar loses a pixel of height and the content below does not move.
    EXPECT_EQ(fills[0]->rect, (Rect{{100 + border, 100 + border}, {400 - border, 136}})) << border;
  }
}

// A tooltip is a window of its own: it keeps the program's padding around its text
// even when the button under the pointer is drawn with no window padding or spacing
// (as the bottom bar's are), instead of a box no larger than its text.
TEST(HoverPanels, ATooltipKeepsItsPaddingWhereverItOpens) {
  for (bool pushed : {false, true}) {
    test::GuiHarness gui;
    apply_style_settings(ImGui::GetStyle());
    // Copied before the body pushes its zero padding, so it holds the program's own value in both
    // passes.
    const ImVec2 pad = ImGui::GetStyle().WindowPadding;
    auto body = [&] {
      if (pushed) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {2, 0});
      }
      ImGui::SetCursorScreenPos({480, 736});
      icon_button(Icon::TaskList, 42, 44, "AI 任务管理");
      if (pushed) ImGui::PopStyleVar(2);
    };
    gui.frame(body);
    gui.hover({503, 755}, body);
    // ImGui sizes an auto-fitting window from the content it measured the frame before, so the
    // tooltip gets one more frame to reach its final size.
    gui.frame(body);
    const PaintOp* frame = nullptr;
    for (const PaintOp* op : gui.record().of_kind(OpKind::RectFilled))
      if (op->text.starts_with("##Tooltip")) frame = op;
    const PaintOp* text = gui.record().find_text("AI 任务管理");
    ASSERT_TRUE(frame && text) << pushed;
    EXPECT_NEAR(text->rect.min.x - frame->rect.min.x, pad.x, 1) << pushed;
    EXPECT_NEAR(text->rect.min.y - frame->rect.min.y, pad.y, 1) << pushed;
    // The right and bottom sides only need at least the padding, less 1 for rounding, as the
    // window may come out a little larger than its text requires.
    EXPECT_GE(frame->rect.max.x - text->rect.max.x, pad.x - 1) << pushed;
    EXPECT_GE(frame->rect.max.y - text->rect.max.y, pad.y - 1) << pushed;
  }
}
