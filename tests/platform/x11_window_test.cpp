// The X11 window backend on a real GLFW window meets the window contract.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdlib>

#include "platform/contract/window_contract.h"
#include "platform/x11/window_x11.h"

namespace vorrel::platform::contract {
namespace {

bool glfw_ready() {
  static bool ok = std::getenv("DISPLAY") && glfwInit();
  return ok;
}

GLFWwindow* make_glfw_window() {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  return glfwCreateWindow(300, 240, "Vorrel contract", nullptr, nullptr);
}

struct X11WindowBackend {
  static const char* unavailable() {
    return glfw_ready() ? nullptr : "needs an X display (run under scripts/with-xvfb)";
  }
  static std::shared_ptr<Window> make() {
    auto made = x11::make_x11_window();
    if (!made) {
      ADD_FAILURE() << made.error().full_text();
      return nullptr;
    }
    GLFWwindow* g = make_glfw_window();
    if (!g) return nullptr;
    (*made)->attach(g);
    x11::X11Window* raw = made->release();
    return std::shared_ptr<Window>(raw, [g](Window* w) {
      delete w;
      glfwDestroyWindow(g);
    });
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, WindowContract, X11WindowBackend);

TEST(X11Window, AttachGivesTheWindowsOwnId) {
  ASSERT_TRUE(glfw_ready());
  uint64_t seen = 0;
  auto made = x11::make_x11_window([&](uint64_t id) { seen = id; });
  ASSERT_TRUE(made);
  GLFWwindow* g = make_glfw_window();
  (*made)->attach(g);
  EXPECT_NE(seen, 0u);
  EXPECT_EQ(seen, (*made)->xid());
  glfwDestroyWindow(g);
}

// The scale read before GLFW starts is the one GLFW then reports.
TEST(X11Window, ContentScaleIsTheOneGlfwReports) {
  ASSERT_TRUE(glfw_ready());
  auto made = x11::make_x11_window();
  ASSERT_TRUE(made);
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  ASSERT_TRUE(monitor);
  float x = 0, y = 0;
  glfwGetMonitorContentScale(monitor, &x, &y);
  EXPECT_FLOAT_EQ((*made)->content_scale(), x);
}

// The delayed repaint wakes a waiting event loop once its time has come, and a backend
// dropped with one still far off ends at once (its timer thread joins, it does not sleep
// the delay out).
TEST(X11Window, DelayedRepaintsWakeTheLoopAndEndWithTheBackend) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(glfw_ready());
  auto made = x11::make_x11_window();
  ASSERT_TRUE(made);
  GLFWwindow* g = make_glfw_window();
  ASSERT_TRUE(g);
  (*made)->attach(g);
  glfwPollEvents();
  const auto due = Clock::now() + 20ms;
  (*made)->request_repaint_after(20ms);
  (*made)->request_repaint_after(1h);
  bool woken = true;
  while (woken && Clock::now() < due) {
    auto before = Clock::now();
    glfwWaitEventsTimeout(120);
    woken = Clock::now() - before < 100s;
  }
  EXPECT_TRUE(woken) << "the delayed repaint never woke the event loop";
  made->reset();
  glfwDestroyWindow(g);
}

}  // namespace
}  // namespace vorrel::platform::contract
