#pragma once
// The program's GLFW window on Windows, known by its HWND from attach() on. Calls from
// other threads than the window's never wait for it (a posted request, asynchronous
// SetWindowPos): the window's thread carries them out in its next event wait, which
// they wake. Frames are put with GDI (see present_win32.h).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/thread.h"
#include "platform/win32/present_win32.h"
#include "platform/window.h"

namespace vorrel::platform::win32 {

// Declares the process aware of each monitor's DPI (per-monitor v2, else v1, else the
// system's); before any window. What it got, for the log.
std::string declare_dpi_awareness();

// The libraries GLFW loads for game controllers; attach() keeps each that is loaded
// until the process ends.
inline constexpr const wchar_t* CONTROLLER_LIBRARIES[] = {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll",
                                                          L"xinput1_2.dll", L"xinput1_1.dll", L"dinput8.dll"};

class Win32Window : public Window {
 public:
  // `on_error` gets what is logged (refused frames).
  explicit Win32Window(std::function<void(const std::string&)> on_error = {});
  ~Win32Window() override;

  // Takes the HWND, gives it the program's styles (no taskbar entry, on top) and
  // subclasses its procedure: WM_PAINT puts the kept frame again, WM_MOUSEACTIVATE
  // follows set_accepts_focus, WM_GETMINMAXINFO holds set_min_size.
  void attach(GLFWwindow* window) override;
  void present(const uint32_t* pixels, int32_t width, int32_t height) override;
  void request_repaint() override;
  void request_repaint_after(std::chrono::milliseconds delay) override;
  void set_visible(bool visible, bool no_activate) override;
  bool is_visible() override;
  void set_accepts_focus(bool accepts, bool take_now) override;
  // ImmAssociateContextEx with no context and IACE_DEFAULT, on the window's thread
  // (the system refuses it from any other).
  void use_default_input_method() override;
  std::optional<Rect> rect() override;
  void move_to(Point top_left) override;
  void set_rect(Rect r) override;
  void set_min_size(int32_t width, int32_t height) override;
  // GetMonitorInfoW's work area of the monitor.
  std::optional<Rect> work_area_at(Point p) override;
  std::optional<Rect> primary_work_area() override;
  // The system's DPI / 96.
  float content_scale() override;
  void begin_move_drag() override;
  void begin_resize(ResizeDirection direction) override;
  uint64_t foreground_window() override;
  uint64_t native_id() override;

  HWND hwnd() const { return hwnd_.load(); }
  uint64_t frames() const { return kept_.frames(); }

 private:
  static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  bool on_window_thread() const;
  void timer_loop(std::stop_token stop);

  std::function<void(const std::string&)> on_error_;
  std::atomic<HWND> hwnd_{nullptr};
  GLFWwindow* glfw_ = nullptr;
  WNDPROC toolkit_proc_ = nullptr;
  DWORD window_thread_ = 0;
  KeptFrame kept_;
  std::atomic<bool> accepts_focus_{true};
  std::atomic<bool> show_pending_{false};
  std::atomic<int32_t> min_width_{0}, min_height_{0};
  std::string last_refusal_;

  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
  std::stop_source timer_stop_;
  Thread timer_;
};

}  // namespace vorrel::platform::win32
