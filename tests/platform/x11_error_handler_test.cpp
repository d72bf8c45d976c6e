// X errors stay harmless and trapped after GLFW has put Xlib's fatal default handler
// back, and after GTK (the tray) has put in its own.
#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/x11/tray_x11.h"

#include "platform/x11/display_x11.h"

namespace vorrel::platform::x11 {
namespace {

GLFWwindow* make_glfw_window() {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  return glfwCreateWindow(100, 100, "Vorrel errors", nullptr, nullptr);
}

// Two clients grabbing one key: the second gets BadAccess.
int grab_twice(Display* a, Display* b) {
  KeyCode code = XKeysymToKeycode(a, XK_F9);
  XGrabKey(a, code, ControlMask | Mod1Mask, DefaultRootWindow(a), False, GrabModeAsync, GrabModeAsync);
  XSync(a, False);
  XGrabKey(b, code, ControlMask | Mod1Mask, DefaultRootWindow(b), False, GrabModeAsync, GrabModeAsync);
  XSync(b, False);
  return code;
}

TEST(X11ErrorHandlers, BadAccessAfterGlfwNeverEndsTheProcess) {
  ASSERT_TRUE(std::getenv("DISPLAY") && glfwInit());
  auto a = Connection::open();
  auto b = Connection::open();
  ASSERT_TRUE(a && b);
  // Creating a window makes GLFW trap its own errors and then set the handler back to
  // Xlib's default, which exits on any error.
  GLFWwindow* g = make_glfw_window();
  ASSERT_TRUE(g);
  {
    ErrorTrap trap((*b)->dpy());
    grab_twice((*a)->dpy(), (*b)->dpy());
    EXPECT_EQ(trap.finish(), BadAccess) << "a trap made after GLFW's calls still catches the error";
  }
  glfwDestroyWindow(g);
  g = make_glfw_window();
  // An error outside any trap: the restored handler counts it instead of exiting.
  uint64_t before = untrapped_x_errors();
  install_error_handlers();
  XUngrabKey((*a)->dpy(), AnyKey, AnyModifier, (*a)->root());
  XSync((*a)->dpy(), False);
  grab_twice((*a)->dpy(), (*b)->dpy());
  EXPECT_GT(untrapped_x_errors(), before);
  glfwDestroyWindow(g);
}

TEST(X11ErrorHandlers, OursAreInForceAfterGtkStartsForTheTray) {
  ASSERT_TRUE(std::getenv("DISPLAY"));
  auto a = Connection::open();
  auto b = Connection::open();
  ASSERT_TRUE(a && b);
  // The tray starts GTK on a thread of its own, as the program does; the tray stays
  // on that thread until it goes.
  std::promise<void> created, done;
  std::thread tray_thread([&] {
    auto tray = make_x11_tray();
    auto r = tray->create(TrayIcon{1, 1, {0, 0, 0, 255}}, "Vorrel", {{"quit", "退出"}}, [](const std::string&) {});
    EXPECT_TRUE(r) << r.error().full_text();
    created.set_value();
    done.get_future().wait();
  });
  created.get_future().wait();
  XErrorHandler now = XSetErrorHandler(nullptr);
  XSetErrorHandler(now);
  EXPECT_EQ(now, &on_x_error) << "GTK's handler (which ignores errors on our connections) stayed in place";
  {
    ErrorTrap trap((*b)->dpy());
    grab_twice((*a)->dpy(), (*b)->dpy());
    EXPECT_EQ(trap.finish(), BadAccess) << "a failed grab is seen as failed";
  }
  uint64_t before = untrapped_x_errors();
  XUngrabKey((*a)->dpy(), AnyKey, AnyModifier, (*a)->root());
  XSync((*a)->dpy(), False);
  grab_twice((*a)->dpy(), (*b)->dpy());
  EXPECT_GT(untrapped_x_errors(), before);
  done.set_value();
  tray_thread.join();
}

}  // namespace
}  // namespace vorrel::platform::x11
