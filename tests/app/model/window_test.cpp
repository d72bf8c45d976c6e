/*
 * Checks the window geometry and what showing or hiding the window does to the shared state. The
 * placement functions are pure, so tables of numbers cover them: position at the cursor, first
 * position, widening for the detail panel, panel width and resize grips. set_window_visible is
 * then run against a fake window and a fake input, which record calls and supply the cursor.
 * Rectangles are given as left, top, right, bottom, and work areas need not start at 0, 0.
 */
#include "app/model/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/fake/desktop_fake.h"
#include "platform/fake/input_fake.h"
#include "support/temp_dir.h"

using namespace vorrel;
using platform::Point;
using platform::Rect;
using platform::ResizeDirection;

TEST(WindowPlacement, AtCursorInsideTheWorkArea) {
  const Rect work{0, 0, 1920, 1040};
  // The window's corner goes to the cursor and is pulled back only as far as needed. In the first
  // case 1900 + 612 passes 1920, so x is 1920 - 612 = 1308, and y is 1040 - 780 = 260. The left
  // and top limits win over the right and bottom ones: a width of 2000 would give x = -80, which
  // becomes 0.
  struct Case {
    Point cursor;
    int32_t w, h;
    Rect work;
    Point want;
  } cases[] = {
      {{1900, 1000}, 612, 780, work, {1308, 260}},
      {{-5, 10}, 612, 780, work, {0, 10}},
      {{100, 100}, 612, 780, work, {100, 100}},
      {{500, 500}, 2000, 780, work, {0, 260}},  // wider than the work area: its left edge
      {{500, 500}, 612, 1200, work, {500, 0}},  // taller: its top edge
      {{3000, 50}, 612, 780, {1920, 0, 3840, 1080}, {3000, 50}},
      {{3800, 1070}, 612, 780, {1920, 0, 3840, 1080}, {3228, 300}},
      {{1910, 1030}, 612, 780, {0, 40, 1920, 1080}, {1308, 300}},  // a panel at the top
  };
  for (const Case& c : cases) {
    Point p = place_at_cursor(c.cursor, c.w, c.h, c.work);
    EXPECT_EQ(p.x, c.want.x) << c.cursor.x << "," << c.cursor.y;
    EXPECT_EQ(p.y, c.want.y) << c.cursor.x << "," << c.cursor.y;
  }
}

TEST(WindowPlacement, InitialPlaceFitsAndIsCentredInThePrimaryWorkArea) {
  // The size is first cut to the work area, then centred with halves rounded down: (1920 - 765) /
  // 2 = 577.5 gives 577. For the offset area the height is cut from 780 to 700, so top is 30, and
  // left is 100 + (1000 - 612) / 2 = 294.
  struct Case {
    Rect work;
    int32_t w, h;
    Rect want;
  } cases[] = {
      {{0, 0, 1920, 1040}, 612, 780, {654, 130, 1266, 910}},
      // 1.5 pixels per point: taller than the area, so as tall as the area.
      {{0, 0, 1920, 1080}, 918, 1170, {501, 0, 1419, 1080}},
      {{0, 0, 1920, 1080}, 765, 975, {577, 52, 1342, 1027}},  // a zoom of 1.25 fits
      {{0, 0, 500, 600}, 612, 780, {0, 0, 500, 600}},         // smaller than the window both ways
      {{100, 30, 1100, 730}, 612, 780, {294, 30, 906, 730}},  // a panel above, the area offset
      {{0, 0, 0, 0}, 612, 780, {0, 0, 612, 780}},             // an empty area leaves the size alone
  };
  for (const Case& c : cases) {
    const Rect r = initial_window_rect(c.work, c.w, c.h);
    EXPECT_EQ(r.left, c.want.left) << c.w << "x" << c.h;
    EXPECT_EQ(r.top, c.want.top) << c.w << "x" << c.h;
    EXPECT_EQ(r.right, c.want.right) << c.w << "x" << c.h;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.w << "x" << c.h;
  }
}

TEST(WindowPlacement, DetailPanelWidening) {
  EXPECT_EQ(points_to_pixels(12, 1.5f), 18);
  EXPECT_EQ(points_to_pixels(12, 1.0f), 12);
  EXPECT_EQ(points_to_pixels(12, 1.25f), 15);
  // A scale that is not a number gives 0, and products outside the int32_t range stop at its
  // limits rather than overflow in the conversion.
  EXPECT_EQ(points_to_pixels(12, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(points_to_pixels(12, 1e30f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(points_to_pixels(12, -1e30f), std::numeric_limits<int32_t>::min());

  // The widened width is twice the base less the margin, capped at the work area: 2 * 612 - 18 =
  // 1206, or 1000 when only 1000 is there. There is no lower limit, so a base of 0 gives minus the
  // margin.
  struct Case {
    int32_t base, margin, work_width, want;
  } cases[] = {{612, 18, 1920, 1206}, {612, 18, 1000, 1000}, {612, 12, 1920, 1212}, {0, 12, 1920, -12}};
  for (const Case& c : cases) EXPECT_EQ(widened_width(c.base, c.margin, c.work_width), c.want) << c.base;

  // The left edge moves only as far as the right edge needs.
  EXPECT_EQ(clamp_left(1000, 1206, 0, 1920), 714);
  // 100 + 1206 = 1306 ends before 1920, so the edge stays. In the case above, 1000 + 1206
  // overshoots and the edge moves to 1920 - 1206 = 714.
  EXPECT_EQ(clamp_left(100, 1206, 0, 1920), 100);
  // 1920 - 3000 is negative, so the area's left edge wins and the window runs over on the right.
  EXPECT_EQ(clamp_left(100, 3000, 0, 1920), 0);
}

TEST(WindowPlacement, DetailPanelWidthInPoints) {
  // The panel gets the current width less the width before widening, both turned into points by
  // dividing by ppp, and never under 340. At 1.5 pixels per point, 612 pixels are 408 points, so
  // 804 leaves 396. The term 1206 / 2 + 9 undoes the widening with a margin of 18 and gives 612
  // again. With neither an earlier nor a restore width, the expected panel is 460.
  struct Case {
    std::optional<int32_t> unwidened;
    bool maximized;
    std::optional<int32_t> restore;
    float screen, ppp, want;
  } cases[] = {
      {std::nullopt, false, std::nullopt, 612, 1, 460}, {1206 / 2 + 9, false, std::nullopt, 1206, 1, 1206 - 612},
      {612, false, std::nullopt, 804, 1.5f, 396},  // 804 - 408
      {612, false, std::nullopt, 700, 1, 340},     // at least 340
      {std::nullopt, true, 612, 1920, 1, 1308},    // maximized: from the restore width
      {std::nullopt, true, 1800, 1920, 1, 340},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(detail_panel_width(c.unwidened, c.maximized, c.restore, c.screen, c.ppp), c.want) << c.screen;
  }
}

TEST(WindowPlacement, ResizeGripsAroundTheEdge) {
  // Edge strips are 6 thick and corners are squares of 14. The strips start and stop 14 from the
  // ends, so no strip overlaps a corner and a point there has one direction.
  auto z = resize_grips(0, 0, 612, 780);
  struct Want {
    float x0, y0, x1, y1;
    ResizeDirection d;
  } want[] = {
      {14, 0, 598, 6, ResizeDirection::North},       {14, 774, 598, 780, ResizeDirection::South},
      {0, 14, 6, 766, ResizeDirection::West},        {606, 14, 612, 766, ResizeDirection::East},
      {0, 0, 14, 14, ResizeDirection::NorthWest},    {598, 0, 612, 14, ResizeDirection::NorthEast},
      {0, 766, 14, 780, ResizeDirection::SouthWest}, {598, 766, 612, 780, ResizeDirection::SouthEast},
  };
  // Grips are compared by index, so the order of the returned list is part of what is checked.
  for (size_t i = 0; i < z.size(); ++i) {
    EXPECT_FLOAT_EQ(z[i].x0, want[i].x0) << i;
    EXPECT_FLOAT_EQ(z[i].y0, want[i].y0) << i;
    EXPECT_FLOAT_EQ(z[i].x1, want[i].x1) << i;
    EXPECT_FLOAT_EQ(z[i].y1, want[i].y1) << i;
    EXPECT_EQ(z[i].direction, want[i].d) << i;
  }
}

namespace {
// Members are destroyed in reverse order, so data, declared first, outlives the shared state whose
// database file lies in it.
struct VisibilityFixture {
  test::TempDataDir data;
  std::shared_ptr<SharedState> shared;
  platform::fake::FakeWindow window;
  platform::fake::FakeInput input;
  VisibilityFixture() {
    Config c;
    auto db = open_db(data.path() / "history.db");
    shared = std::make_shared<SharedState>(c, std::move(*db));
  }
};
}  // namespace

TEST(SetWindowVisible, ShowsAtTheCursorWithoutActivationWhenSoSet) {
  VisibilityFixture f;
  f.shared->no_activate.store(true);
  f.input.set_cursor(Point{1900, 1000});
  f.window.work_area = Rect{0, 0, 1920, 1040};
  set_window_visible(f.window, f.input, *f.shared, true);
  EXPECT_TRUE(f.shared->visible.load());
  EXPECT_TRUE(f.window.visible);
  ASSERT_EQ(f.window.visibility_calls.size(), 1u);
  EXPECT_TRUE(f.window.visibility_calls[0].second) << "no activation";
  // The same corner as the first cursor case above, for a window of 612 by 780.
  EXPECT_EQ(f.window.window_rect->left, 1308);
  EXPECT_EQ(f.window.window_rect->top, 260);
  EXPECT_GE(f.window.repaints.load(), 1);
}

TEST(SetWindowVisible, ShowWithoutCursorStaysWhereItIs) {
  VisibilityFixture f;
  f.shared->no_activate.store(false);
  // Without a cursor position there is nothing to place the window at, so it is shown where it
  // was.
  f.input.set_cursor(std::nullopt);
  f.window.window_rect = Rect{10, 20, 622, 800};
  set_window_visible(f.window, f.input, *f.shared, true);
  EXPECT_EQ(f.window.window_rect->left, 10);
  ASSERT_EQ(f.window.visibility_calls.size(), 1u);
  // The second value of a recorded call is the no-activation flag, here false because no_activate
  // is off.
  EXPECT_FALSE(f.window.visibility_calls[0].second);
}

TEST(SetWindowVisible, HidingClearsQuickModePendingTaskAndNavigationEvenWithoutWindow) {
  for (bool window_known : {true, false}) {
    VisibilityFixture f;
    // Without a rectangle the window counts as unknown: no visibility call is made, but the shared
    // state must still be reset.
    if (!window_known) f.window.window_rect.reset();
    f.shared->quick_mode.store(true);
    f.shared->nav_active.store(true);
    // Quick mode, navigation and the pending task are all set beforehand, so the checks after
    // hiding prove that they were cleared rather than never set.
    f.shared->pending_rule_task.with([](std::optional<std::string>& p) { p = "任务"; });
    set_window_visible(f.window, f.input, *f.shared, false);
    EXPECT_FALSE(f.shared->visible.load());
    EXPECT_FALSE(f.shared->quick_mode.load());
    EXPECT_FALSE(f.shared->nav_active.load());
    EXPECT_FALSE(f.shared->pending_rule_task.with([](std::optional<std::string>& p) { return p.has_value(); }));
    EXPECT_EQ(f.window.visibility_calls.size(), window_known ? 1u : 0u);
    if (window_known) {
      ASSERT_EQ(f.window.delayed_repaints.size(), 2u) << "the hidden frame is woken twice later";
      EXPECT_EQ(f.window.delayed_repaints[0], std::chrono::milliseconds(700));
      EXPECT_EQ(f.window.delayed_repaints[1], std::chrono::milliseconds(2000));
    }
  }
}
