#pragma once
// The frame loop in the program: GLFW as its toolkit, and the App drawn by the
// software renderer onto the platform's window as its client. UI thread.
#include <functional>

#include "app/shell/frame_loop.h"

struct GLFWwindow;

namespace vorrel {

struct App;
struct PixelFrame;
namespace platform {
struct Window;
}

// Points the window's input callbacks at `loop`. Installed before ImGui's backend,
// which calls them from its own; the window's user pointer is the loop's.
void watch_window_input(GLFWwindow* window, FrameLoop& loop);

class GlfwFrames : public FrameToolkit {
 public:
  explicit GlfwFrames(GLFWwindow* window) : window_(window) {}
  void wait_events(std::optional<std::chrono::duration<double>> timeout) override;
  void poll_events() override;
  void new_frame() override;
  Size framebuffer_size() override;
  bool on_screen() override;

 private:
  GLFWwindow* window_;
};

class AppFrames : public FrameClient {
 public:
  // `started` runs once (see FrameClient::started).
  AppFrames(App& app, platform::Window& window, PixelFrame& frame, std::function<void()> started)
      : app_(app), window_(window), frame_(frame), started_(std::move(started)) {}
  void before_frame() override;
  float pixels_per_point() override;
  void update(const FrameInput& in, FrameRequests& out) override;
  bool fonts_pending() override;
  void present(bool first) override;
  void started() override;

 private:
  App& app_;
  platform::Window& window_;
  PixelFrame& frame_;
  std::function<void()> started_;
};

}  // namespace vorrel
