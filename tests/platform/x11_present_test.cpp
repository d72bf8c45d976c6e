// Frames put on a real window (no GL) read back from the server as the same pixels:
// through a MIT-SHM segment and through the connection, at two sizes, and again after
// another window covered ours (the server keeps no contents for it).
#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/x11/window_x11.h"
#include "support/eventually.h"

namespace vorrel::platform::x11 {
namespace {

using contract::eventually;

bool glfw_ready() {
  static bool ok = std::getenv("DISPLAY") && glfwInit();
  return ok;
}

// Distinct words over the whole frame (every channel varies), with the top byte clear.
std::vector<uint32_t> pattern(int32_t width, int32_t height, uint32_t seed) {
  std::vector<uint32_t> out(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint32_t r = (static_cast<uint32_t>(x) * 3 + seed) & 0xff;
      uint32_t g = (static_cast<uint32_t>(y) * 5 + seed * 7) & 0xff;
      uint32_t b = (static_cast<uint32_t>(x ^ y) + seed * 13) & 0xff;
      out[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = r << 16 | g << 8 | b;
    }
  }
  return out;
}

struct Server {
  Server() : dpy(XOpenDisplay(nullptr)) {}
  ~Server() {
    if (dpy) XCloseDisplay(dpy);
  }
  XWindowAttributes attrs(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    return a;
  }
  // The window's pixels as the server holds them, 0x00RRGGBB.
  std::vector<uint32_t> read(::Window w, int32_t width, int32_t height) {
    std::vector<uint32_t> out;
    XImage* img =
        XGetImage(dpy, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!img) return out;
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) out.push_back(static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xffffff);
    }
    XDestroyImage(img);
    return out;
  }
  Display* dpy;
};

// How many pixels differ, and the first one that does, for a readable failure.
::testing::AssertionResult same_pixels(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                                       int32_t width) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "read " << got.size() << " pixels, expected " << want.size();
  }
  size_t differing = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i] && differing++ == 0) first = i;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  char words[64];
  std::snprintf(words, sizeof words, "0x%06x instead of 0x%06x", got[first], want[first]);
  return ::testing::AssertionFailure() << differing << " pixels differ; first at (" << first % width << ", "
                                       << first / width << "): " << words;
}

bool segment_exists(int id) {
  shmid_ds ds{};
  return shmctl(id, IPC_STAT, &ds) == 0;
}

bool segment_marked_for_removal(int id) {
  shmid_ds ds{};
  return shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST) != 0;
}

class X11Present : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(glfw_ready()) << "needs an X display (run under scripts/with-xvfb)";
    ASSERT_TRUE(server.dpy);
    auto made = make_x11_window({}, GetParam());
    ASSERT_TRUE(made) << made.error().full_text();
    backend = std::move(*made);
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfw = glfwCreateWindow(200, 150, "Vorrel present", nullptr, nullptr);
    ASSERT_TRUE(glfw);
    backend->attach(glfw);
    xid = static_cast<::Window>(backend->xid());
    backend->move_to(Point{40, 30});
    backend->set_visible(true, true);
    ASSERT_TRUE(eventually([&] { return server.attrs(xid).map_state == IsViewable; }));
  }
  void TearDown() override {
    backend.reset();
    if (glfw) glfwDestroyWindow(glfw);
  }
  bool sized(int32_t width, int32_t height) {
    return eventually([&] {
      glfwPollEvents();
      XWindowAttributes a = server.attrs(xid);
      return a.width == width && a.height == height;
    });
  }

  Server server;
  std::unique_ptr<X11Window> backend;
  GLFWwindow* glfw = nullptr;
  ::Window xid = 0;
};

TEST_P(X11Present, FramesReadBackAtTwoSizesAndAfterAnExpose) {
  const bool shm = GetParam();
  auto small = pattern(200, 150, 1);
  backend->present(small.data(), 200, 150);
  EXPECT_TRUE(same_pixels(server.read(xid, 200, 150), small, 200));
  PresentStats first = backend->present_stats();
  EXPECT_EQ(first.shared_memory, shm);
  EXPECT_EQ(first.frames, 1u);
  EXPECT_EQ(first.refused, 0u);
  if (shm) {
    ASSERT_EQ(first.segments_made, 1);
    EXPECT_TRUE(segment_marked_for_removal(first.shm_id)) << "the segment would outlive a crash";
  } else {
    EXPECT_EQ(first.segments_made, 0);
  }

  // Another frame of the same size goes through the same memory.
  auto again = pattern(200, 150, 2);
  backend->present(again.data(), 200, 150);
  EXPECT_TRUE(same_pixels(server.read(xid, 200, 150), again, 200));
  EXPECT_EQ(backend->present_stats().segments_made, first.segments_made);

  // A resize: a frame of the new size, through a new segment; the old one is gone.
  backend->set_rect(Rect{40, 30, 40 + 260, 30 + 190});
  ASSERT_TRUE(sized(260, 190));
  auto large = pattern(260, 190, 3);
  backend->present(large.data(), 260, 190);
  EXPECT_TRUE(same_pixels(server.read(xid, 260, 190), large, 260));
  PresentStats second = backend->present_stats();
  EXPECT_EQ(second.shared_memory, shm);
  if (shm) {
    EXPECT_EQ(second.segments_made, 2);
    EXPECT_NE(second.shm_id, first.shm_id);
    EXPECT_FALSE(segment_exists(first.shm_id)) << "the first size's segment leaked";
    EXPECT_TRUE(segment_marked_for_removal(second.shm_id));
  }

  // Another client's window over ours, then away: the uncovered part is ours again
  // once the Expose has been handled.
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  wa.background_pixel = 0xff0000;
  ::Window cover = XCreateWindow(server.dpy, DefaultRootWindow(server.dpy), 0, 0, 400, 400, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &wa);
  XMapRaised(server.dpy, cover);
  XSync(server.dpy, False);
  ASSERT_TRUE(eventually([&] { return server.attrs(cover).map_state == IsViewable; }));
  XDestroyWindow(server.dpy, cover);
  XSync(server.dpy, False);
  EXPECT_TRUE(eventually([&] {
    glfwPollEvents();
    return backend->present_stats().put_again > second.put_again;
  })) << "the Expose never put the frame again";
  EXPECT_TRUE(same_pixels(server.read(xid, 260, 190), large, 260));

  // The backend's end takes its segment with it.
  backend.reset();
  if (shm) {
    EXPECT_FALSE(segment_exists(second.shm_id)) << "the segment outlived the window's backend";
  }
}

// A frame before the window is known, an empty one, or one after the window is gone
// puts nothing and does not fail.
TEST_P(X11Present, FramesWithoutAWindowAreDropped) {
  auto unattached = make_x11_window({}, GetParam());
  ASSERT_TRUE(unattached);
  auto frame = pattern(10, 10, 4);
  (*unattached)->present(frame.data(), 10, 10);
  EXPECT_EQ((*unattached)->present_stats().frames, 0u);
  backend->present(frame.data(), 0, 10);
  backend->present(nullptr, 10, 10);
  EXPECT_EQ(backend->present_stats().frames, 0u);
  glfwDestroyWindow(glfw);
  glfw = nullptr;
  backend->present(frame.data(), 10, 10);
  EXPECT_EQ(backend->present_stats().frames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, X11Present, ::testing::Values(true, false),
                         [](const auto& test_info) { return test_info.param ? "SharedMemory" : "Connection"; });

}  // namespace
}  // namespace vorrel::platform::x11
