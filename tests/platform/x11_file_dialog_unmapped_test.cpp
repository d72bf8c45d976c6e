// A file dialog whose window never comes on the screen: a window manager that takes
// the map requests of new windows and never maps them (as a loaded or odd one may keep
// a dialog off the screen). The caller gets a failure that says so within the bound,
// the dialog does not come up later, and the next dialog opens as usual.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/file_dialog.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "platform/x11/file_dialog_x11.h"

namespace vorrel::platform {
namespace {

using namespace std::chrono_literals;

bool g_redirect_refused = false;
int note_refusal(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_redirect_refused = true;
  return 0;
}

// Holds the root window's substructure redirect, so that every map request of a new
// top-level window comes to it, and answers none.
class SwallowingWindowManager {
 public:
  SwallowingWindowManager() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    g_redirect_refused = false;
    XErrorHandler old = XSetErrorHandler(note_refusal);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureRedirectMask);
    XSync(dpy_, False);
    XSetErrorHandler(old);
    ok_ = !g_redirect_refused && pipe(wake_) == 0;
    if (ok_) loop_ = std::thread([this] { run(); });
  }
  ~SwallowingWindowManager() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (loop_.joinable()) loop_.join();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }
  int map_requests() const { return map_requests_.load(); }

 private:
  void run() {
    for (;;) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MapRequest) ++map_requests_;
        // Configure requests are granted (the toolkit waits on none), maps never.
        if (ev.type == ConfigureRequest) {
          XWindowChanges c{};
          c.x = ev.xconfigurerequest.x;
          c.y = ev.xconfigurerequest.y;
          c.width = ev.xconfigurerequest.width;
          c.height = ev.xconfigurerequest.height;
          XConfigureWindow(dpy_, ev.xconfigurerequest.window,
                           static_cast<unsigned>(ev.xconfigurerequest.value_mask) & (CWX | CWY | CWWidth | CWHeight),
                           &c);
          XFlush(dpy_);
        }
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    }
  }
  Display* dpy_ = nullptr;
  bool ok_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<int> map_requests_{0};
  std::thread loop_;
};

uint64_t visible_dialog(std::chrono::milliseconds limit) {
  auto out = test::run_output({"xdotool", "search", "--sync", "--onlyvisible", "--classname", "vorrel-file-dialog"}, {},
                              limit);
  if (!out || out->empty()) return 0;
  return std::stoull(out->substr(0, out->find('\n')));
}

TEST(X11FileDialogUnmapped, ADialogThatNeverComesUpFailsWithItsReasonAndTheNextOneOpens) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run under scripts/with-xvfb)";
  auto dialog = x11::make_x11_file_dialog({});
  {
    SwallowingWindowManager wm;
    if (!wm.ok()) GTEST_SKIP() << "a window manager runs on this display: the map requests are not ours to hold";
    const auto start = std::chrono::steady_clock::now();
    auto got = dialog->open_file({});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << "a dialog nobody saw gave an answer";
    EXPECT_EQ(got.error().full_text(), "无法打开文件对话框: 对话框没有出现");
    EXPECT_GE(wm.map_requests(), 1) << "the dialog asked to be mapped";
    EXPECT_LT(took, 40s) << "given up within its bound";
  }
  // With the manager gone, the given-up dialog does not come up after all.
  EXPECT_EQ(visible_dialog(1500ms), 0u);

  // The next one comes up, and Escape cancels it.
  auto user = std::async(std::launch::async, [] {
    const uint64_t w = visible_dialog(30s);
    if (!w || !test::xdotool({"windowfocus", "--sync", std::to_string(w)})) return false;
    for (int i = 0; i < 10; ++i) {
      test::xdotool({"key", "--window", std::to_string(w), "Escape"});
      if (test::wait_until([&] { return !test::xdotool({"getwindowname", std::to_string(w)}); }, 3000ms)) return true;
    }
    return false;
  });
  auto next = dialog->open_file({});
  EXPECT_TRUE(user.get()) << "the next dialog did not come up";
  ASSERT_TRUE(next) << next.error().full_text();
  EXPECT_FALSE(next->has_value()) << "cancelled";
  test::xdotool({"keyup", "Escape"});
}

}  // namespace
}  // namespace vorrel::platform
