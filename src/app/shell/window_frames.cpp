#include "app/shell/window_frames.h"

#include <backends/imgui_impl_glfw.h>
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app/shell/app.h"
#include "base/trace.h"
#include "platform/memory.h"
#include "platform/window.h"
#include "ui/render/soft_renderer.h"

namespace vorrel {

namespace {

FrameLoop& loop_of(GLFWwindow* w) { return *static_cast<FrameLoop*>(glfwGetWindowUserPointer(w)); }

}  // namespace

void watch_window_input(GLFWwindow* w, FrameLoop& loop) {
  glfwSetWindowUserPointer(w, &loop);
  glfwSetMouseButtonCallback(
      w, [](GLFWwindow* win, int button, int action, int) { loop_of(win).button(button, action == GLFW_PRESS); });
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
    loop_of(win).pointer_moved(static_cast<float>(x), static_cast<float>(y));
  });
  glfwSetWindowPosCallback(w, [](GLFWwindow* win, int, int) { loop_of(win).window_moved(); });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int) { loop_of(win).input(); });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double, double) { loop_of(win).input(); });
  glfwSetKeyCallback(w, [](GLFWwindow* win, int, int, int, int) { loop_of(win).input(); });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned) { loop_of(win).input(); });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int) { loop_of(win).input(); });
  // A new size (a maximize, a restore, the window manager's) taken in by the poll of
  // the loop's last frame would leave the old, smaller frame on the window until the
  // next input: it gets its own frames at the new size.
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* win, int, int) { loop_of(win).input(); });
  glfwSetWindowCloseCallback(w, [](GLFWwindow* win) {
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    loop_of(win).close_requested();
  });
}

void GlfwFrames::wait_events(std::optional<std::chrono::duration<double>> timeout) {
  if (timeout) {
    glfwWaitEventsTimeout(timeout->count());
  } else {
    glfwWaitEvents();
  }
}

void GlfwFrames::poll_events() { glfwPollEvents(); }

void GlfwFrames::new_frame() { ImGui_ImplGlfw_NewFrame(); }

FrameToolkit::Size GlfwFrames::framebuffer_size() {
  Size s;
  glfwGetFramebufferSize(window_, &s.width, &s.height);
  return s;
}

bool GlfwFrames::on_screen() { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0; }

void AppFrames::before_frame() {
  if (app_.fonts.rebuild_if_needed()) {
    ImGuiIO& io = ImGui::GetIO();
    upload_soft_font_texture(*io.Fonts);
    io.Fonts->ClearTexData();
    // A bake frees megabytes of working memory in the middle of the heap.
    platform::release_free_memory();
  }
}

float AppFrames::pixels_per_point() { return app_.fonts.pixels_per_point(); }

void AppFrames::update(const FrameInput& in, FrameRequests& out) { app_.update(in, out); }

bool AppFrames::fonts_pending() { return app_.fonts.rebuild_pending(); }

void AppFrames::present(bool first) {
  render_soft_draw_data(ImGui::GetDrawData(), frame_);
  trace_stamp("ui_drawn");
  window_.present(frame_.pixels.data(), frame_.width, frame_.height);
  trace_stamp("ui_presented");
  // What the start made and dropped (the start-up thread's work, the bake's working
  // memory) goes back to the system.
  if (first) platform::release_free_memory();
}

void AppFrames::started() {
  if (started_) started_();
}

}  // namespace vorrel
