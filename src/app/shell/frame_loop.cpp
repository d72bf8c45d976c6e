#include "app/shell/frame_loop.h"

#include <imgui.h>

#include <cfloat>

#include "base/trace.h"

namespace vorrel {

void FrameLoop::pointer_moved(float x, float y) {
  input_arrived_ = true;
  pointer_events_.pointer_moved(x, y);
}

void FrameLoop::button(int button, bool down) {
  input_arrived_ = true;
  pointer_events_.button(button, down);
}

void FrameLoop::window_moved() { pointer_events_.window_moved(); }

void FrameLoop::input() { input_arrived_ = true; }

void FrameLoop::close_requested() { close_requested_ = true; }

void FrameLoop::quit() { quit_ = true; }

void FrameLoop::run(FrameToolkit& toolkit, FrameClient& client) {
  using Clock = std::chrono::steady_clock;
  ImGuiIO& io = ImGui::GetIO();
  const Clock::time_point no_timer = Clock::time_point::max();
  Clock::time_point timer = no_timer;
  int frames_left = 2;  // ImGui settles hover and popups one frame after the input
  bool redrawn = false;
  // A frame drawn before the window manager has mapped a shown window is thrown away
  // by the server, and drawing it takes the CPU from the manager's map: after a show
  // the first frame is drawn once the window is on the screen (the map's Expose wakes
  // the loop).
  bool on_screen = false;
  bool first_frame_shown = false;
  bool started = false;
  while (!quit_) {
    if (frames_left <= 0) {
      if (timer != no_timer) {
        const auto left = std::chrono::duration<double>(timer - Clock::now());
        if (left.count() > 0) toolkit.wait_events(left);
      } else {
        toolkit.wait_events(std::nullopt);
      }
      trace_stamp("ui_wake");
      frames_left = 2;
    } else {
      // Input that arrives while a frame is drawn is taken in by the next frame's
      // poll, and that frame may be the last one the loop meant to draw: it gets its
      // own two frames, as input that wakes the loop does. Else a press and its
      // release taken in by one poll show ImGui the press only (each change gets a
      // frame of its own) and the click waits, unseen, for whatever wakes the loop.
      input_arrived_ = false;
      toolkit.poll_events();
      if (input_arrived_) frames_left = 2;
    }
    --frames_left;
    if (timer != no_timer && Clock::now() >= timer) timer = no_timer;

    client.before_frame();
    toolkit.new_frame();
    pointer_events_.feed(io);
    // The GUI works in points: the framebuffer is pixels_per_point times larger.
    const float s = client.pixels_per_point();
    const FrameToolkit::Size fb = toolkit.framebuffer_size();
    io.DisplaySize = ImVec2(static_cast<float>(fb.width) / s, static_cast<float>(fb.height) / s);
    io.DisplayFramebufferScale = ImVec2(s, s);
    if (io.MousePos.x > -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / s, io.MousePos.y / s);
    ImGui::NewFrame();

    const FrameInput in{close_requested_, io.DisplaySize.x, io.DisplaySize.y, s};
    close_requested_ = false;
    FrameRequests out;
    client.update(in, out);
    ImGui::Render();
    trace_stamp("ui_update", out.visible_frame);
    // A frame that met characters the atlas lacks would show them as boxes: it is drawn
    // again with them (once) instead of being shown.
    const bool redraw = out.visible_frame && client.fonts_pending() && !redrawn;
    redrawn = redraw;
    if (!out.visible_frame) {
      on_screen = false;
    } else if (!on_screen) {
      on_screen = toolkit.on_screen();
    }
    if (out.visible_frame && !redraw && on_screen) {
      client.present(!first_frame_shown);
      first_frame_shown = true;
    }
    if (!started && (first_frame_shown || !out.visible_frame)) {
      client.started();
      started = true;
    }
    // Pointer events held back for a frame of their own get it, and the two after.
    if (pointer_events_.pending()) frames_left = 2;
    // Characters first seen in this frame are drawn by the next one.
    if ((out.repaint_now || client.fonts_pending()) && frames_left <= 0) frames_left = 1;
    if (out.repaint_after) {
      const auto at = Clock::now() + *out.repaint_after;
      if (at < timer) timer = at;
    }
  }
}

}  // namespace vorrel
