#pragma once
// The program's one native window as the shell sees it. It is created by the GUI
// toolkit (GLFW) on the UI thread and handed to the backend with attach(); from then
// on the backend knows the window by its own id, never by a title search.
//
// Visibility has one source: is_visible() reads the window system's own state (mapped
// or not). SharedState.visible is the shell's copy for other threads, written only by
// set_window_visible and the frame. Repaints have one path: request_repaint().
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/input.h"

struct GLFWwindow;

namespace vorrel::platform {

// Edges and corners for a resize started by the program (its window has no border).
enum class ResizeDirection { North, South, West, East, NorthWest, NorthEast, SouthWest, SouthEast };

struct Window {
  virtual ~Window() = default;
  // UI thread, once, right after the toolkit created the window. The backend takes
  // the window's refresh callback (see present()).
  virtual void attach(GLFWwindow* window) = 0;
  // Puts a frame on the window: `width` x `height` words 0x00RRGGBB, top row first,
  // drawn by the program (the window has no GL, and the window system keeps no
  // contents for it). The backend keeps the frame and puts it again when the window
  // system lost what was shown (an Expose). A frame the window's pixel format cannot
  // take is logged and skipped, never drawn as garbage. UI thread.
  virtual void present(const uint32_t* pixels, int32_t width, int32_t height) = 0;
  // Wakes the UI thread's event loop for one more frame; any thread.
  virtual void request_repaint() = 0;
  // The same once `delay` has passed; any thread. Pending ones are dropped when the
  // backend goes.
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // Shows the window where it is (without taking the focus when `no_activate`), on
  // top of other windows and without a taskbar entry, or hides it; any thread.
  virtual void set_visible(bool visible, bool no_activate) = 0;
  // Whether the window is shown now, counting a show the window manager has not yet
  // carried out; any thread.
  virtual bool is_visible() = 0;
  // Lets the window take the keyboard focus on a click (off: clicks never take the
  // focus from the application the user works in) and, when `take_now`, takes it.
  // Any thread.
  virtual void set_accepts_focus(bool accepts, bool take_now) = 0;
  // Gives the window's text input the input method's default context again, so that
  // a field that takes the focus composes text (Chinese, say) as any other window's
  // does, whatever context a toolkit or an earlier focus change left. Failures are
  // ignored; nothing to do where the toolkit keeps the input method itself. Any thread.
  virtual void use_default_input_method() = 0;
  // The window's outer rectangle in screen pixels; none before attach; any thread.
  virtual std::optional<Rect> rect() = 0;
  // Moves (and, when the size is not empty, resizes) without activating; any thread.
  virtual void move_to(Point top_left) = 0;
  virtual void set_rect(Rect r) = 0;
  // The smallest size the user may resize the window to, in screen pixels; 0 x 0 sets
  // none. The quick popup is smaller than the history view's floor. Any thread.
  virtual void set_min_size(int32_t width, int32_t height) = 0;
  // The work area (screen minus panels) of the monitor that holds the point, or the
  // nearest monitor; none when it cannot be read. Any thread.
  virtual std::optional<Rect> work_area_at(Point p) = 0;
  // The primary monitor's work area; none when it cannot be read. Any thread.
  virtual std::optional<Rect> primary_work_area() = 0;
  // The desktop's content scale (screen pixels per point the user chose for text, 1
  // when none), the one the toolkit reports for every monitor; known before the
  // toolkit starts. Any thread.
  virtual float content_scale() = 0;
  // Hands the pointer drag that is under way to the window manager, which then moves
  // or resizes the window (UI thread, while the left button is down).
  virtual void begin_move_drag() = 0;
  virtual void begin_resize(ResizeDirection direction) = 0;
  // A toolkit call may put its own process-wide hooks in place of the backend's (an
  // error handler, say); the frame calls this after toolkit calls so that the backend
  // takes back what it needs. Nothing to do where the system has no such hooks. UI thread.
  virtual void after_toolkit_calls() {}
  // Runs a toolkit call that may replace the backend's process-wide hooks for a while
  // (GLFW's start and its window creation): other threads' requests that depend on
  // them wait until it is done. The backend's hooks are back afterwards. UI thread.
  virtual void toolkit_call(const std::function<void()>& call) {
    call();
    after_toolkit_calls();
  }
  // The window that has the focus now (opaque id; 0 none); any thread.
  virtual uint64_t foreground_window() = 0;
  // This window's own id in the same terms (0 before attach); any thread.
  virtual uint64_t native_id() = 0;
};

}  // namespace vorrel::platform
