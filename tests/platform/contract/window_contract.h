#pragma once
// What every Window backend must do alike, run against the fake (unit) and the X11
// backend with a real GLFW window (x11). A backend type gives
// `static std::shared_ptr<platform::Window> make()` (a window attached and hidden, at
// least 200 x 200 pixels) and `static const char* unavailable()`.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/window.h"
#include "support/eventually.h"

namespace vorrel::platform::contract {

template <class Backend>
class WindowContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    w = Backend::make();
    ASSERT_TRUE(w);
  }
  std::shared_ptr<Window> w;
};

TYPED_TEST_SUITE_P(WindowContract);

TYPED_TEST_P(WindowContract, ShowAndHideFromAnyThread) {
  Window& win = *this->w;
  EXPECT_FALSE(win.is_visible());
  std::thread([&] { win.set_visible(true, true); }).join();
  EXPECT_TRUE(eventually([&] { return win.is_visible(); }));
  std::thread([&] { win.set_visible(false, true); }).join();
  EXPECT_TRUE(eventually([&] { return !win.is_visible(); }));
  // Shown again, now allowed to take the focus.
  win.set_visible(true, false);
  EXPECT_TRUE(eventually([&] { return win.is_visible(); }));
}

TYPED_TEST_P(WindowContract, MovesAndResizesInScreenPixels) {
  Window& win = *this->w;
  win.set_visible(true, true);
  ASSERT_TRUE(eventually([&] { return win.is_visible(); }));
  win.move_to(Point{123, 45});
  ASSERT_TRUE(eventually([&] {
    auto r = win.rect();
    return r && r->left == 123 && r->top == 45;
  }));
  auto r = win.rect();
  int32_t width = r->right - r->left;
  EXPECT_GT(width, 0);
  win.set_rect(Rect{200, 100, 200 + 400, 100 + 300});
  EXPECT_TRUE(eventually([&] {
    auto n = win.rect();
    return n && n->left == 200 && n->top == 100 && n->right == 600 && n->bottom == 400;
  }));
  // An empty rectangle is refused, not applied.
  win.set_rect(Rect{0, 0, 0, 0});
  auto kept = win.rect();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->right - kept->left, 400);
}

TYPED_TEST_P(WindowContract, WorkAreaHoldsThePointOrIsTheNearest) {
  Window& win = *this->w;
  auto area = win.work_area_at(Point{10, 10});
  ASSERT_TRUE(area);
  EXPECT_LE(area->left, 10);
  EXPECT_GT(area->right, 10);
  EXPECT_LE(area->top, 10);
  EXPECT_GT(area->bottom, 10);
  auto far = win.work_area_at(Point{-5000, 99999});
  ASSERT_TRUE(far) << "a point off every monitor gets the nearest one";
  EXPECT_GT(far->right - far->left, 0);
  auto primary = win.primary_work_area();
  ASSERT_TRUE(primary);
  EXPECT_GT(primary->bottom - primary->top, 0);
}

TYPED_TEST_P(WindowContract, FocusSwitchAndRepaintsNeverFail) {
  Window& win = *this->w;
  win.set_accepts_focus(false, false);
  win.set_accepts_focus(true, false);
  win.request_repaint();
  win.request_repaint_after(std::chrono::milliseconds(1));
  win.after_toolkit_calls();
  (void)win.foreground_window();
  SUCCEED();
}

REGISTER_TYPED_TEST_SUITE_P(WindowContract, ShowAndHideFromAnyThread, MovesAndResizesInScreenPixels,
                            WorkAreaHoldsThePointOrIsTheNearest, FocusSwitchAndRepaintsNeverFail);

}  // namespace vorrel::platform::contract
