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
    window = Backend::make();
    ASSERT_TRUE(window);
  }
  std::shared_ptr<Window> window;
};

TYPED_TEST_SUITE_P(WindowContract);

TYPED_TEST_P(WindowContract, ShowAndHideFromAnyThread) {
  Window& w = *this->window;
  EXPECT_FALSE(w.is_visible());
  std::thread([&] { w.set_visible(true, true); }).join();
  EXPECT_TRUE(eventually([&] { return w.is_visible(); }));
  std::thread([&] { w.set_visible(false, true); }).join();
  EXPECT_TRUE(eventually([&] { return !w.is_visible(); }));
  // Shown again, now allowed to take the focus.
  w.set_visible(true, false);
  EXPECT_TRUE(eventually([&] { return w.is_visible(); }));
}

TYPED_TEST_P(WindowContract, MovesAndResizesInScreenPixels) {
  Window& w = *this->window;
  w.set_visible(true, true);
  ASSERT_TRUE(eventually([&] { return w.is_visible(); }));
  w.move_to(Point{123, 45});
  ASSERT_TRUE(eventually([&] {
    auto r = w.rect();
    return r && r->left == 123 && r->top == 45;
  }));
  auto r = w.rect();
  int32_t width = r->right - r->left;
  EXPECT_GT(width, 0);
  w.set_rect(Rect{200, 100, 200 + 400, 100 + 300});
  EXPECT_TRUE(eventually([&] {
    auto n = w.rect();
    return n && n->left == 200 && n->top == 100 && n->right == 600 && n->bottom == 400;
  }));
  // An empty rectangle is refused, not applied.
  w.set_rect(Rect{0, 0, 0, 0});
  auto kept = w.rect();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->right - kept->left, 400);
}

TYPED_TEST_P(WindowContract, WorkAreaHoldsThePointOrIsTheNearest) {
  Window& w = *this->window;
  auto area = w.work_area_at(Point{10, 10});
  ASSERT_TRUE(area);
  EXPECT_LE(area->left, 10);
  EXPECT_GT(area->right, 10);
  EXPECT_LE(area->top, 10);
  EXPECT_GT(area->bottom, 10);
  auto far = w.work_area_at(Point{-5000, 99999});
  ASSERT_TRUE(far) << "a point off every monitor gets the nearest one";
  EXPECT_GT(far->right - far->left, 0);
  auto primary = w.primary_work_area();
  ASSERT_TRUE(primary);
  EXPECT_GT(primary->bottom - primary->top, 0);
}

TYPED_TEST_P(WindowContract, FocusSwitchAndRepaintsNeverFail) {
  Window& w = *this->window;
  w.set_accepts_focus(false, false);
  w.set_accepts_focus(true, false);
  w.request_repaint();
  w.request_repaint_after(std::chrono::milliseconds(1));
  w.after_toolkit_calls();
  (void)w.foreground_window();
  SUCCEED();
}

REGISTER_TYPED_TEST_SUITE_P(WindowContract, ShowAndHideFromAnyThread, MovesAndResizesInScreenPixels,
                            WorkAreaHoldsThePointOrIsTheNearest, FocusSwitchAndRepaintsNeverFail);

}  // namespace vorrel::platform::contract
