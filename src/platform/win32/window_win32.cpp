/*
 * Drives a GLFW window through its HWND by putting window_proc in front of the toolkit's own
 * procedure. attach() links the two and publishes hwnd_ last; until then, calls that need the
 * window do nothing or return an empty result. Messages not handled here go on to toolkit_proc_.
 * Showing and the input method are posted to the window's thread as private messages when called
 * from elsewhere, and moves are made asynchronous. present() draws through kept_, which WM_PAINT
 * draws from again, and a timer thread turns delayed requests into request_repaint().
 */
#include "platform/win32/window_win32.h"

#define GLFW_INCLUDE_NONE
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <imm.h>

#include <algorithm>

namespace vorrel::platform::win32 {

namespace {

// The window property that holds the Win32Window pointer; window_proc finds its object through it.
constexpr const wchar_t* SELF_PROP = L"VorrelWindow";
// Ask the window's thread for use_default_input_method, and for a show or hide
// (wParam: ShowWindow's command, lParam: 1 for the no-activation style). A style
// change sends the window messages and waits for its thread to answer them, and that
// thread may itself wait for the caller (the shell holds its visibility lock while it
// shows the window from the hotkey thread, and the frame takes that lock): other
// threads only post.
constexpr UINT DEFAULT_IME_MESSAGE = WM_APP + 0x4D;
constexpr UINT SHOW_MESSAGE = WM_APP + 0x4E;

// Looks the function up at run time, so the program still starts where user32 lacks it. The result
// is then null, and callers must test it.
template <class Fn>
Fn user32_entry(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

std::optional<Rect> monitor_work_area(HMONITOR m) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!m || !GetMonitorInfoW(m, &info)) return std::nullopt;
  return Rect{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

// The program's window: no taskbar entry, above the others.
void set_shell_styles(HWND w, bool no_activate) {
  LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
  // Only these bits change; the window's other extended styles are kept. WS_EX_TOPMOST set this
  // way doesn't reorder windows, which is why attach() and show_now() also call SetWindowPos with
  // HWND_TOPMOST.
  ex = (ex & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW)) | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
  ex = no_activate ? (ex | WS_EX_NOACTIVATE) : (ex & ~static_cast<LONG_PTR>(WS_EX_NOACTIVATE));
  SetWindowLongPtrW(w, GWL_EXSTYLE, ex);
}

// On the window's thread: the styles of a shown window, then ShowWindow's command.
void show_now(HWND w, int how, bool no_activate_style) {
  // Styles go on before ShowWindow, so the window never appears with a taskbar button or the wrong
  // activation style. Hiding leaves them alone.
  if (how != SW_HIDE) {
    set_shell_styles(w, no_activate_style);
    SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  ShowWindow(w, how);
  if (how == SW_SHOW) SetForegroundWindow(w);
}

// GLFW loads the game-controller libraries at glfwInit and frees them at glfwTerminate.
// Wine's XInput leaves a thread of its own waiting inside its library, which then wakes
// in unmapped code and takes the process down (seen under load, seconds after a window
// was closed). Pinned, they stay loaded until the process ends, as they would anyway.
void pin_controller_libraries() {
  for (const wchar_t* name : CONTROLLER_LIBRARIES) {
    HMODULE module = nullptr;
    // Finds only libraries already loaded and loads none; for the others the call fails and
    // nothing happens.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module);
  }
}

}  // namespace

// Tries the finest mode first. The entry point can exist on a system that doesn't know v2, so a
// refusal of -4 still leads to -3, then to the old system-wide call. "unchanged" means that all of
// them failed.
std::string declare_dpi_awareness() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (auto set_context = user32_entry<SetContextFn>("SetProcessDpiAwarenessContext")) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 and _PER_MONITOR_AWARE.
    if (set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return "per-monitor v2";
    if (set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-3)))) return "per-monitor";
  }
  return SetProcessDPIAware() ? "system" : "unchanged";
}

Win32Window::Win32Window(std::function<void(const std::string&)> on_error) : on_error_(std::move(on_error)) {
  // Without the timer a delayed repaint waits for the next event.
  if (auto t = spawn_thread("window_timer", [this] { timer_loop(timer_stop_.get_token()); })) timer_ = std::move(*t);
}

Win32Window::~Win32Window() {
  // The timer thread uses this object's members, so it is stopped and joined before anything else;
  // delayed repaints still pending are dropped.
  timer_stop_.request_stop();
  timer_cv_.notify_all();
  timer_.join();
  HWND w = hwnd_.load();
  // The toolkit may have destroyed the window already. The procedure is restored before the
  // property goes: the other way round, messages in between would find no object and bypass the
  // toolkit.
  if (w && toolkit_proc_ && IsWindow(w)) {
    SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(toolkit_proc_));
    RemovePropW(w, SELF_PROP);
  }
}

void Win32Window::attach(GLFWwindow* window) {
  HWND w = window ? glfwGetWin32Window(window) : nullptr;
  if (!w) return;
  glfw_ = window;
  pin_controller_libraries();
  window_thread_ = GetWindowThreadProcessId(w, nullptr);
  // Set before the procedure is swapped, so that window_proc finds its object from the first
  // message on.
  SetPropW(w, SELF_PROP, this);
  toolkit_proc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Window::window_proc)));
  set_shell_styles(w, false);
  // SWP_FRAMECHANGED makes the system apply the changed styles, which it otherwise keeps cached.
  SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  // Stored last: a thread that sees the handle also sees window_thread_ and toolkit_proc_ filled
  // in.
  hwnd_ = w;
}

LRESULT CALLBACK Win32Window::window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = static_cast<Win32Window*>(GetPropW(w, SELF_PROP));
  if (!self) return DefWindowProcW(w, msg, wp, lp);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint marks the area as drawn; without it the system would send WM_PAINT again and
      // again.
      HDC dc = BeginPaint(w, &ps);
      self->kept_.put_again(dc);
      EndPaint(w, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;  // the frame covers the window
    case WM_MOUSEACTIVATE:
      // The click is still delivered, but doesn't activate the window.
      if (!self->accepts_focus_) return MA_NOACTIVATE;
      break;
    case WM_GETMINMAXINFO: {
      // The toolkit fills in its limits first, then ours can only raise them: a toolkit minimum of
      // 100 with min_width_ 360 gives 360, and 0 leaves it at 100.
      LRESULT r = CallWindowProcW(self->toolkit_proc_, w, msg, wp, lp);
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      if (self->min_width_ > 0) info->ptMinTrackSize.x = std::max<LONG>(info->ptMinTrackSize.x, self->min_width_);
      if (self->min_height_ > 0) info->ptMinTrackSize.y = std::max<LONG>(info->ptMinTrackSize.y, self->min_height_);
      return r;
    }
    case DEFAULT_IME_MESSAGE:
      ImmAssociateContextEx(w, nullptr, IACE_DEFAULT);
      return 0;
    case SHOW_MESSAGE:
      show_now(w, static_cast<int>(wp), lp != 0);
      return 0;
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lp);
      // The show or hide has really happened, so is_visible() can rely on the system's state
      // again.
      if (pos->flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) self->show_pending_ = false;
      break;
    }
    default:
      break;
  }
  return CallWindowProcW(self->toolkit_proc_, w, msg, wp, lp);
}

bool Win32Window::on_window_thread() const { return GetCurrentThreadId() == window_thread_; }

void Win32Window::present(const uint32_t* pixels, int32_t width, int32_t height) {
  HWND w = hwnd_.load();
  if (!w) return;
  const std::string why = frame_refusal(pixels, width, height);
  if (!why.empty()) {
    // The same reason in a row is reported once, so a refusal on every frame doesn't flood the
    // log: reasons A, A, B, A give three reports. The kept frame stays as it was.
    if (why != last_refusal_ && on_error_) on_error_("画面未显示: " + why);
    last_refusal_ = why;
    return;
  }
  HDC dc = GetDC(w);
  kept_.put(dc, pixels, width, height);
  if (dc) ReleaseDC(w, dc);
  // What was drawn now stands: no WM_PAINT for it draws it once more.
  ValidateRect(w, nullptr);
}

void Win32Window::request_repaint() {
  if (hwnd_.load()) glfwPostEmptyEvent();
}

void Win32Window::request_repaint_after(std::chrono::milliseconds delay) {
  {
    std::lock_guard lk(timer_mu_);
    deadlines_.push_back(std::chrono::steady_clock::now() + delay);
  }
  timer_cv_.notify_all();
}

// Sleeps while there are no deadlines, otherwise until the earliest. Those that are due go
// together with a single repaint: with deadlines at 100, 100 and 250 ms, the first wake removes
// two and the third stays.
void Win32Window::timer_loop(std::stop_token stop) {
  std::unique_lock lk(timer_mu_);
  while (!stop.stop_requested()) {
    if (deadlines_.empty()) {
      timer_cv_.wait(lk, stop, [&] { return !deadlines_.empty(); });
      continue;
    }
    const auto next = *std::min_element(deadlines_.begin(), deadlines_.end());
    if (timer_cv_.wait_until(lk, stop, next, [&] { return false; })) continue;
    if (stop.stop_requested()) break;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(deadlines_, [&](auto d) { return d <= now; });
    // Released during the call, so that other threads can add deadlines meanwhile.
    lk.unlock();
    request_repaint();
    lk.lock();
  }
}

void Win32Window::set_visible(bool visible, bool no_activate) {
  HWND w = hwnd_.load();
  if (!w) return;
  // Showing never activates when so asked (SW_SHOWNOACTIVATE); clicks follow
  // set_accepts_focus.
  show_pending_ = visible && !IsWindowVisible(w);
  const int how = !visible ? SW_HIDE : no_activate ? SW_SHOWNOACTIVATE : SW_SHOW;
  if (on_window_thread()) {
    show_now(w, how, !accepts_focus_);
  } else {
    // The focus setting travels in lParam as it is now; the window's thread doesn't read it again
    // when it handles the message.
    PostMessageW(w, SHOW_MESSAGE, static_cast<WPARAM>(how), accepts_focus_ ? 0 : 1);
    request_repaint();
  }
}

bool Win32Window::is_visible() {
  HWND w = hwnd_.load();
  return w && (show_pending_ || IsWindowVisible(w));
}

void Win32Window::set_accepts_focus(bool accepts, bool take_now) {
  HWND w = hwnd_.load();
  // Kept even before attach(): clicks follow it from then on, and the next show applies the
  // matching style.
  accepts_focus_ = accepts;
  if (!w) return;
  set_shell_styles(w, !accepts);
  if (accepts && take_now) SetForegroundWindow(w);
}

void Win32Window::use_default_input_method() {
  HWND w = hwnd_.load();
  if (!w) return;
  if (on_window_thread()) {
    ImmAssociateContextEx(w, nullptr, IACE_DEFAULT);
  } else {
    PostMessageW(w, DEFAULT_IME_MESSAGE, 0, 0);
  }
}

std::optional<Rect> Win32Window::rect() {
  HWND w = hwnd_.load();
  RECT r{};
  if (!w || !GetWindowRect(w, &r)) return std::nullopt;
  return Rect{r.left, r.top, r.right, r.bottom};
}

void Win32Window::move_to(Point top_left) {
  HWND w = hwnd_.load();
  if (!w) return;
  // From another thread a plain SetWindowPos would wait for the window's thread to answer;
  // SWP_ASYNCWINDOWPOS queues the move instead.
  SetWindowPos(w, nullptr, top_left.x, top_left.y, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | (on_window_thread() ? 0 : SWP_ASYNCWINDOWPOS));
  if (!on_window_thread()) request_repaint();
}

void Win32Window::set_rect(Rect r) {
  HWND w = hwnd_.load();
  // An empty or inverted rectangle is ignored altogether, its position included.
  if (!w || r.right <= r.left || r.bottom <= r.top) return;
  SetWindowPos(w, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE | (on_window_thread() ? 0 : SWP_ASYNCWINDOWPOS));
  if (!on_window_thread()) request_repaint();
}

// Negative values count as 0, no minimum. The window isn't resized here; the limits apply when the
// system next asks for them with WM_GETMINMAXINFO.
void Win32Window::set_min_size(int32_t width, int32_t height) {
  min_width_ = std::max(width, 0);
  min_height_ = std::max(height, 0);
}

std::optional<Rect> Win32Window::work_area_at(Point p) {
  return monitor_work_area(MonitorFromPoint(POINT{p.x, p.y}, MONITOR_DEFAULTTONEAREST));
}

std::optional<Rect> Win32Window::primary_work_area() {
  // The primary monitor's top left corner is always 0,0 in screen coordinates.
  return monitor_work_area(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

// Falls back to the screen's LOGPIXELSX where GetDpiForSystem is absent or gives 0; 144 DPI
// becomes 1.5. A process not declared DPI aware is told 96, so declare_dpi_awareness() has to run
// first.
float Win32Window::content_scale() {
  using DpiFn = UINT(WINAPI*)();
  UINT dpi = 0;
  if (auto for_system = user32_entry<DpiFn>("GetDpiForSystem")) dpi = for_system();
  if (dpi == 0) {
    HDC screen = GetDC(nullptr);
    dpi = screen ? static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX)) : 96;
    if (screen) ReleaseDC(nullptr, screen);
  }
  return dpi ? static_cast<float>(dpi) / 96.0f : 1.0f;
}

void Win32Window::begin_move_drag() {
  HWND w = hwnd_.load();
  if (!w) return;
  // The pressed button may have captured the mouse for this window, which would keep the system's
  // move loop from taking over. Capture belongs to a thread, so this must run on the window's own.
  // The posted title-bar press then starts the loop after this call has returned.
  ReleaseCapture();
  PostMessageW(w, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void Win32Window::begin_resize(ResizeDirection direction) {
  HWND w = hwnd_.load();
  if (!w) return;
  // The hit code tells the system which edge or corner follows the pointer; the start then works
  // as in begin_move_drag().
  WPARAM hit = HTBOTTOMRIGHT;
  switch (direction) {
    case ResizeDirection::North:
      hit = HTTOP;
      break;
    case ResizeDirection::South:
      hit = HTBOTTOM;
      break;
    case ResizeDirection::West:
      hit = HTLEFT;
      break;
    case ResizeDirection::East:
      hit = HTRIGHT;
      break;
    case ResizeDirection::NorthWest:
      hit = HTTOPLEFT;
      break;
    case ResizeDirection::NorthEast:
      hit = HTTOPRIGHT;
      break;
    case ResizeDirection::SouthWest:
      hit = HTBOTTOMLEFT;
      break;
    case ResizeDirection::SouthEast:
      hit = HTBOTTOMRIGHT;
      break;
  }
  ReleaseCapture();
  PostMessageW(w, WM_NCLBUTTONDOWN, hit, 0);
}

uint64_t Win32Window::foreground_window() { return reinterpret_cast<uintptr_t>(GetForegroundWindow()); }

// Converted as in foreground_window(), so the two are equal exactly when this window is in front;
// both can be 0 when there is neither.
uint64_t Win32Window::native_id() { return reinterpret_cast<uintptr_t>(hwnd_.load()); }

}  // namespace vorrel::platform::win32
