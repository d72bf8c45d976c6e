/*
 * Draws icons into rectangles of known size and measures the recorded shapes: stroke width,
 * colours, reach from the centre and drawing order. Most tests go through `draw`, which returns
 * one icon's shapes; the last two call the point generators and the kind lookup directly. Expected
 * sizes are fractions of a rectangle's side, so they change with the icon's proportions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/gui_harness.h"
#include "ui/paint/icons.h"

using namespace vorrel;

namespace {

// The two colours differ, so a shape's recorded colour tells which of them the icon used.
constexpr Color FG = IM_COL32(200, 100, 50, 255);
constexpr Color BG = IM_COL32(1, 2, 3, 255);

// The shapes of one icon drawn into `rect`.
std::vector<PaintOp> draw(Icon icon, Rect rect, Color fg = FG) {
  test::GuiHarness gui;
  std::vector<PaintOp> ops;
  gui.frame([&] {
    Painter p = Painter::current();
    paint_icon(p, rect, icon, fg, BG);
  });
  // Copied, because the record goes away with the local harness on return.
  for (const auto& op : gui.record().ops)
    if (op.in_icon) ops.push_back(op);
  return ops;
}

Rect at(float w, float h) { return {{100, 100}, {100 + w, 100 + h}}; }

// Farthest distance of any shape from `c`, without stroke width; 0 for no shapes. A line counts by
// its two ends, a circle by its centre's distance plus its radius, other shapes by their points.
float max_reach(const std::vector<PaintOp>& ops, ImVec2 c) {
  float r = 0;
  for (const auto& op : ops) {
    if (op.kind == OpKind::Line) {
      for (ImVec2 p : {op.rect.min, op.rect.max}) r = std::max(r, std::hypot(p.x - c.x, p.y - c.y));
    } else if (op.kind == OpKind::Circle || op.kind == OpKind::CircleFilled) {
      r = std::max(r, std::hypot(op.center.x - c.x, op.center.y - c.y) + op.radius);
    } else {
      for (ImVec2 p : op.points) r = std::max(r, std::hypot(p.x - c.x, p.y - c.y));
    }
  }
  return r;
}

}  // namespace

TEST(IconSet, StrokeWidthFollowsTheShorterSideWithAFloorOfOne) {
  struct Case {
    float w, h, stroke;
  };
  // The widths fit the shorter side / 14, but at least 1: 42x70 gives 3, while 10x30 would give
  // 0.71 and is raised to 1.
  for (Case c : {Case{14, 14, 1}, Case{10, 30, 1}, Case{30, 10, 1}, Case{28, 28, 2}, Case{42, 70, 3}, Case{0, 0, 1}}) {
    EXPECT_FLOAT_EQ(icon_stroke_width(at(c.w, c.h)), c.stroke) << c.w << "x" << c.h;
    for (const auto& op : draw(Icon::Close, at(c.w, c.h))) EXPECT_FLOAT_EQ(op.width, c.stroke);
  }
}

TEST(IconSet, EveryIconDrawsInItsColourAndZeroSizeNeverFails) {
  for (int i = 0; i < ICON_COUNT; ++i) {
    auto icon = static_cast<Icon>(i);
    auto ops = draw(icon, at(28, 28));
    ASSERT_FALSE(ops.empty()) << i;
    bool has_fg = false;
    for (const auto& op : ops) has_fg |= op.color == FG;
    EXPECT_TRUE(has_fg) << i;
    // The shapes are dropped: at zero size they may be degenerate, and only getting through the
    // drawing counts.
    EXPECT_NO_FATAL_FAILURE(draw(icon, at(0, 0)));
  }
}

TEST(IconSet, OnlyCopyAndAiGlyphUseTheBackground) {
  for (int i = 0; i < ICON_COUNT; ++i) {
    auto icon = static_cast<Icon>(i);
    bool uses_bg = false;
    for (const auto& op : draw(icon, at(28, 28))) uses_bg |= op.color == BG;
    EXPECT_EQ(uses_bg, icon == Icon::Copy || icon == Icon::AiGlyph) << i;
  }
}

TEST(IconSet, WideRectangleSettingsUsesWidthOthersTheShorterSide) {
  const Rect r = at(40, 20);
  const ImVec2 c = r.center();
  auto settings = draw(Icon::Settings, r);
  // 0.24 of the 40-point width; the same share of the height would give 4.8.
  EXPECT_FLOAT_EQ(settings[0].radius, 9.6f);
  EXPECT_NEAR(max_reach(settings, c), 15.2f, 1e-3);  // teeth stick out of the 20-point height
  struct Case {
    Icon icon;
    float reach;
  };
  for (Case k :
       {Case{Icon::Power, 1.25f * 6}, Case{Icon::Rule, 7.2f}, Case{Icon::Agent, 6}, Case{Icon::ClaudeCode, 8.4f}})
    EXPECT_LE(max_reach(draw(k.icon, r), c), k.reach + 1e-3) << static_cast<int>(k.icon);
  // Refresh's centre sits at 0.52 of the height; its radius is 0.3 × 20.
  auto refresh = draw(Icon::Refresh, r);
  EXPECT_EQ(refresh[0].kind, OpKind::Polyline);
  EXPECT_EQ(refresh[0].points.size(), 25u);
  // The centre is at y = 100 + 0.52 × 20 = 110.4, just below the rectangle's own 110. Only the
  // first shape, the arc, is measured.
  EXPECT_NEAR(max_reach({refresh[0]}, {c.x, r.min.y + 0.52f * 20}), 6, 1e-3);
}

TEST(IconSet, AiGlyphIsSizedByHeightAndItsNotchRunsBelow) {
  const Rect r = at(80, 20);
  auto ops = draw(Icon::AiGlyph, r);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, OpKind::Polygon);
  EXPECT_EQ(ops[0].points.size(), 51u);
  EXPECT_EQ(ops[0].points[25], ops[0].points[26]);  // the left foot twice in a row
  // 12.85 points, from the height of 20 alone; the width of 80 plays no part.
  EXPECT_NEAR(ops[0].rect.width(), 2 * 0.3211765f * 20, 1e-3);
  EXPECT_EQ(ops[1].kind, OpKind::CircleFilled);
  EXPECT_NEAR(ops[1].radius, 0.1008f * 20, 1e-4);
  EXPECT_EQ(ops[2].kind, OpKind::RectFilled);
  EXPECT_NEAR(ops[2].rect.max.y - r.max.y, 0.1048f * 20, 1e-3);
  EXPECT_EQ(ops[2].corners, ImDrawFlags_RoundCornersTop);
  EXPECT_FLOAT_EQ(ops[2].rounding, 1);  // 0.059136 × 20 truncated
}

TEST(IconSet, CopyHidesTheBackPageWithTheBackground) {
  auto ops = draw(Icon::Copy, at(100, 100));
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, OpKind::RectStroke);
  EXPECT_EQ(ops[1].kind, OpKind::RectFilled);
  EXPECT_EQ(ops[1].color, BG);
  // Front page: 22 to 66 % of the width and 40 to 80 % of the height. Its fill must come after the
  // back page's outline to hide the overlap, and before its own outline on the same rectangle.
  EXPECT_EQ(ops[1].rect, (Rect{{122, 140}, {166, 180}}));
  EXPECT_EQ(ops[2].rect, ops[1].rect);
}

TEST(IconSet, PointGenerators) {
  // 25 points make 24 steps, so b[12] lies at exactly t = 1/2.
  auto b = cubic_bezier_points({0, 0}, {1, 2}, {3, 4}, {5, 6});
  ASSERT_EQ(b.size(), 25u);
  EXPECT_EQ(b.front(), (ImVec2{0, 0}));
  EXPECT_EQ(b.back(), (ImVec2{5, 6}));
  // B(1/2) = (p0 + 3 p1 + 3 p2 + p3) / 8
  EXPECT_NEAR(b[12].x, (0 + 3 + 9 + 5) / 8.0, 1e-5);
  // Radii 2 across and 4 down, in 4 steps from 0 to π: a[2] is at π/2, where y = 10 + 4 = 14.
  auto a = arc_points({10, 10}, 2, 4, 0, std::numbers::pi_v<float>, 4);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_NEAR(a[0].x, 12, 1e-5);
  EXPECT_NEAR(a[2].y, 14, 1e-5);
  EXPECT_NEAR(a[4].x, 8, 1e-5);
  auto s = spinner_arc_points({0, 0}, 1, 0, 4.6f, 20);
  EXPECT_EQ(s.size(), 21u);
  // atan2 gives angles from -π to π, so the end at 4.6 comes back one turn less, about -1.68.
  EXPECT_NEAR(std::atan2(s.back().y, s.back().x), 4.6 - 2 * std::numbers::pi, 1e-4);
}

TEST(IconSet, KindIconsFollowTheEntryKinds) {
  EXPECT_EQ(kind_icon(0), Icon::Text);
  EXPECT_EQ(kind_icon(1), Icon::Image);
  EXPECT_EQ(kind_icon(2), Icon::Folder);
}
