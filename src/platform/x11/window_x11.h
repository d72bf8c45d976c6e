#pragma once
// The program's GLFW window on an X server, driven from any thread through a
// connection of the backend's own (GLFW's connection belongs to the UI thread).
#include <functional>
#include <memory>
#include <vector>

#include "platform/window.h"

namespace vorrel::platform::x11 {

// What a window's frames went through; for tests and the log.
struct PresentStats {
  bool shared_memory = false;  // the last frame went through a MIT-SHM segment
  int segments_made = 0;
  int shm_id = -1;  // the segment in use, -1 when none
  uint64_t frames = 0;
  uint64_t put_again = 0;  // the last frame put again after an Expose
  uint64_t refused = 0;    // frames not put (unsupported visual, failed put)
};

class X11Window : public Window {
 public:
  struct Impl;
  explicit X11Window(std::unique_ptr<Impl> impl);
  ~X11Window() override;

  // Also takes GLFW's refresh callback: an Expose puts the last frame again.
  void attach(GLFWwindow* window) override;
  // Through a MIT-SHM segment sized to the frame (made again when the size changes)
  // when the server can read our memory, else XPutImage; returns once the server has
  // read the frame.
  void present(const uint32_t* pixels, int32_t width, int32_t height) override;
  void request_repaint() override;
  void request_repaint_after(std::chrono::milliseconds delay) override;
  // Before every map the window is told again not to take the focus (WM_HINTS input
  // false when `no_activate`) and to stay above without a taskbar entry
  // (_NET_WM_STATE): window managers drop that state when a window is unmapped.
  void set_visible(bool visible, bool no_activate) override;
  bool is_visible() override;
  void set_accepts_focus(bool accepts, bool take_now) override;
  // GLFW makes and focuses the window's input context itself: nothing to do.
  void use_default_input_method() override {}
  std::optional<Rect> rect() override;
  void move_to(Point top_left) override;
  void set_rect(Rect r) override;
  // WM_NORMAL_HINTS' minimum size, which the window manager holds every resize to,
  // also the program's own.
  void set_min_size(int32_t width, int32_t height) override;
  // XRandR monitors clipped by the window manager's _NET_WORKAREA.
  std::optional<Rect> work_area_at(Point p) override;
  std::optional<Rect> primary_work_area() override;
  // Xft.dpi / 96 from the server's resource database, as GLFW reads it (1 without it).
  float content_scale() override;
  // _NET_WM_MOVERESIZE; without a window manager nothing happens.
  void begin_move_drag() override;
  void begin_resize(ResizeDirection direction) override;
  void after_toolkit_calls() override;
  void toolkit_call(const std::function<void()>& call) override;
  uint64_t foreground_window() override;
  uint64_t native_id() override { return xid(); }

  // The X id of the attached window, 0 before attach.
  uint64_t xid() const;
  // How the frames went to the server so far. UI thread.
  PresentStats present_stats() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the display named by DISPLAY. `on_attached` gets the window's X id once
// it is known (the input backend needs it for the window's rectangle). Without
// `shared_memory` frames always go through the connection (tests of that path).
Result<std::unique_ptr<X11Window>> make_x11_window(std::function<void(uint64_t)> on_attached = {},
                                                   bool shared_memory = true);

// The content scale a resource database string (RESOURCE_MANAGER) gives: Xft.dpi / 96,
// 1 without it.
float content_scale_from_resources(const char* resources);

// The work area of the monitor that holds `p` (else the nearest one), clipped by the
// desktop's work area when that overlaps it; none without monitors. Pure arithmetic.
std::optional<Rect> work_area_for_point(const std::vector<Rect>& monitors, std::optional<Rect> desktop_work_area,
                                        Point p);

}  // namespace vorrel::platform::x11
