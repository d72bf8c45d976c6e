#pragma once
// The window's frame loop: it waits for the window's events, gives each change the
// frames ImGui needs to show it, draws the App's frames and puts the visible ones on
// the window, until the program is asked to end. The toolkit (GLFW in the program,
// a script in tests) and what the frames draw (the App) are reached through the two
// interfaces below. UI thread, but for `quit`.
#include <atomic>
#include <chrono>
#include <optional>

#include "app/model/frame.h"
#include "app/shell/pointer_events.h"

namespace vorrel {

// The window's toolkit as the loop drives it.
class FrameToolkit {
 public:
  virtual ~FrameToolkit() = default;
  // Waits for the window's next event (at most `timeout` when given) and takes in
  // what came; the window's callbacks tell the loop of it.
  virtual void wait_events(std::optional<std::chrono::duration<double>> timeout) = 0;
  // Takes in what has come, without waiting.
  virtual void poll_events() = 0;
  // The toolkit's part of a new ImGui frame: the time, the keys, and the pointer and
  // buttons as they are now.
  virtual void new_frame() = 0;
  // The window's drawing surface, in pixels.
  struct Size {
    int width = 0, height = 0;
  };
  virtual Size framebuffer_size() = 0;
  // The window manager has mapped the window (a frame drawn before is thrown away).
  virtual bool on_screen() = 0;
};

// What the frames draw.
class FrameClient {
 public:
  virtual ~FrameClient() = default;
  // Before a frame begins: the atlas is baked again when characters were added.
  virtual void before_frame() = 0;
  virtual float pixels_per_point() = 0;
  // The frame itself, between ImGui::NewFrame and ImGui::Render.
  virtual void update(const FrameInput& in, FrameRequests& out) = 0;
  // The frame met characters the atlas lacks.
  virtual bool fonts_pending() = 0;
  // Puts the frame ImGui rendered on the window; `first` for the first one shown.
  virtual void present(bool first) = 0;
  // Once: the first frame is on the screen, or a frame found the window hidden.
  virtual void started() = 0;
};

class FrameLoop {
 public:
  // What the window's callbacks take in, in window pixels.
  void pointer_moved(float x, float y);
  void button(int button, bool down);
  void window_moved();
  // Any other input (keys, characters, scrolling, focus, the pointer entering, a new
  // size): it gets frames of its own.
  void input();
  // The window's close button; the next frame is told.
  void close_requested();

  // Any thread: the loop ends after the frame in progress. The caller wakes the loop
  // when it waits (a repaint request).
  void quit();
  bool quitting() const { return quit_.load(); }

  // Draws frames until `quit`. The context exists (ImGui::GetIO is the window's).
  void run(FrameToolkit& toolkit, FrameClient& client);

 private:
  std::atomic<bool> quit_ = false;
  bool close_requested_ = false;
  // Set by every input event the window takes in (see run).
  bool input_arrived_ = false;
  PointerEvents pointer_events_;
};

}  // namespace vorrel
