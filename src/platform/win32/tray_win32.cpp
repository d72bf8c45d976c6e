/*
 * Turns RGBA pixels into GDI icons and back, and keeps one notification-area icon with its hidden
 * window and popup menu. create() builds the handles, stores them and only then registers with the
 * shell; set_icon() and set_menu_text() refuse to work before that. The shell's mouse events
 * arrive as window messages, which pump() or wait() dispatch to window_proc, and that opens the
 * menu and calls on_menu_. wake() signals the event wait() sleeps on. Menu commands are positions
 * in items_ plus one, so the menu and items_ must keep the same order.
 */
#include "platform/win32/tray_win32.h"

#include <shellapi.h>

#include <mutex>

#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

constexpr const wchar_t* TRAY_CLASS = L"VorrelTrayWindow";

// Four bytes per pixel, no row padding: 32 x 32 needs exactly 4096 bytes. The 1024 limit keeps the
// later casts to int and LONG in range, and the exact size lets the pixel loops index without
// checks.
Result<void> check_pixels(const TrayIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.width > 1024 || icon.height > 1024 ||
      icon.rgba.size() != size_t{icon.width} * icon.height * 4) {
    return fail("托盘图标的像素数据不完整");
  }
  return {};
}

BITMAPINFO top_down_32(uint32_t width, uint32_t height) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = static_cast<LONG>(width);
  // A negative height makes row 0 the top row, the order of the RGBA data; a positive one would
  // turn the picture upside down.
  bi.bmiHeader.biHeight = -static_cast<LONG>(height);
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  return bi;
}

}  // namespace

// Returns null on bad pixels or a failed GDI call; otherwise the caller owns the icon and must
// call DestroyIcon.
HICON icon_from_rgba(const TrayIcon& icon) {
  if (!check_pixels(icon)) return nullptr;
  BITMAPINFO bi = top_down_32(icon.width, icon.height);
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i < size_t{icon.width} * icon.height; ++i) {
    // The bitmap stores blue first, so red and blue trade places: RGBA 255,128,0,200 is written as
    // 0,128,255,200.
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  GdiFlush();
  // The alpha channel decides; the mask only has to be there.
  HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON made = mask ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it succeeded.
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return made;
}

// Reads the color bitmap only; an icon without one (monochrome) gives nullopt, as does a copy that
// returns fewer rows than asked.
std::optional<TrayIcon> rgba_from_icon(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return std::nullopt;
  std::optional<TrayIcon> out;
  BITMAP bm{};
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm) && bm.bmWidth > 0 && bm.bmHeight > 0) {
    TrayIcon got{static_cast<uint32_t>(bm.bmWidth), static_cast<uint32_t>(bm.bmHeight), {}};
    BITMAPINFO bi = top_down_32(got.width, got.height);
    std::vector<uint8_t> bgra(size_t{got.width} * got.height * 4);
    HDC screen = GetDC(nullptr);
    const int rows = GetDIBits(screen, info.hbmColor, 0, got.height, bgra.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    if (rows == static_cast<int>(got.height)) {
      got.rgba.resize(bgra.size());
      for (size_t i = 0; i < size_t{got.width} * got.height; ++i) {
        got.rgba[i * 4 + 0] = bgra[i * 4 + 2];
        got.rgba[i * 4 + 1] = bgra[i * 4 + 1];
        got.rgba[i * 4 + 2] = bgra[i * 4 + 0];
        got.rgba[i * 4 + 3] = bgra[i * 4 + 3];
      }
      out = std::move(got);
    }
  }
  // GetIconInfo hands over new bitmaps that the caller must delete, so every path after it ends
  // here.
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return out;
}

Win32Tray::Win32Tray(std::shared_ptr<BalloonTarget> balloon)
    : balloon_(std::move(balloon)), wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// The balloon target forgets the icon first, then the shell, and the window goes last because the
// shell knows the icon by window and id. DestroyWindow works only on the thread that created the
// window, so the tray must be destroyed there.
Win32Tray::~Win32Tray() {
  if (balloon_) balloon_->clear();
  if (window_) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window_;
    nid.uID = ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    DestroyWindow(window_);
  }
  if (menu_) DestroyMenu(menu_);
  if (icon_) DestroyIcon(icon_);
  if (wake_) CloseHandle(wake_);
}

// Runs from create() and again from window_proc when the taskbar is recreated, so window_, icon_
// and tooltip_ must be set beforehand. The tip's limit leaves one unit for the terminator, which
// the zeroed struct supplies.
bool Win32Tray::add_icon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window_;
  nid.uID = ICON_ID;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = CALLBACK_MESSAGE;
  nid.hIcon = icon_;
  const std::wstring tip = fit_units(tooltip_, std::size(nid.szTip) - 1);
  tip.copy(nid.szTip, tip.size());
  return Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

Result<void> Win32Tray::create(const TrayIcon& icon, const std::string& tooltip, const std::vector<TrayMenuItem>& menu,
                               std::function<void(const std::string& id)> on_menu) {
  if (window_) return fail("托盘图标已创建");
  if (auto ok = check_pixels(icon); !ok) return ok;
  static std::once_flag registered;
  // A window class is registered once per process, however many trays are created.
  std::call_once(registered, [] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = window_proc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = TRAY_CLASS;
    RegisterClassExW(&c);
  });
  HICON made_icon = icon_from_rgba(icon);
  if (!made_icon) return std::unexpected(win32_error("无法生成托盘图标", GetLastError()));
  HMENU made_menu = CreatePopupMenu();
  for (size_t i = 0; made_menu && i < menu.size(); ++i) {
    // Commands start at 1 because TrackPopupMenu returns 0 when nothing was chosen. Separators use
    // up a number too: with open, separator, quit, the last is command 3 and items_[2].
    const UINT_PTR command = i + 1;
    if (menu[i].id.empty()) {
      AppendMenuW(made_menu, MF_SEPARATOR, command, nullptr);
    } else {
      AppendMenuW(made_menu, MF_STRING, command, widen(menu[i].text).c_str());
    }
  }
  // Never shown, but a top-level window rather than a message-only one, since only top-level
  // windows receive the TaskbarCreated broadcast.
  HWND w = made_menu ? CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_CLASS, L"Vorrel tray", WS_POPUP, 0, 0, 0, 0, nullptr,
                                       nullptr, GetModuleHandleW(nullptr), nullptr)
                     : nullptr;
  if (!w) {
    const DWORD code = GetLastError();
    DestroyIcon(made_icon);
    if (made_menu) DestroyMenu(made_menu);
    return std::unexpected(win32_error("无法创建托盘图标", code));
  }
  // Messages sent during CreateWindowExW found no object and went to DefWindowProcW; from here on
  // window_proc reaches this tray.
  SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  {
    std::lock_guard lk(icon_mu_);
    icon_ = made_icon;
  }
  menu_ = made_menu;
  window_ = w;
  tooltip_ = widen(tooltip);
  items_ = menu;
  on_menu_ = std::move(on_menu);
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  if (!add_icon()) {
    // Read before the cleanup, whose calls may overwrite the error code. With window_ null again,
    // create() may be called anew.
    const DWORD code = GetLastError();
    DestroyWindow(window_);
    DestroyMenu(menu_);
    std::lock_guard lk(icon_mu_);
    DestroyIcon(icon_);
    window_ = nullptr;
    menu_ = nullptr;
    icon_ = nullptr;
    return std::unexpected(Error::with_cause("无法创建托盘图标", win32_text(code)));
  }
  if (balloon_) balloon_->set(window_, ICON_ID);
  return {};
}

void Win32Tray::pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// No timeout waits without end; a negative one counts as 0, and a huge one is capped just below
// INFINITE so that it isn't taken for endless. MWMO_INPUTAVAILABLE also returns for input already
// queued, which would otherwise be slept through.
void Win32Tray::wait(std::optional<std::chrono::milliseconds> timeout) {
  const DWORD ms =
      timeout ? static_cast<DWORD>(std::min<int64_t>(std::max<int64_t>(timeout->count(), 0), INFINITE - 1)) : INFINITE;
  MsgWaitForMultipleObjectsEx(1, &wake_, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  pump();
}

// The event resets itself: a wake before wait() is kept and ends the next one at once, while
// several in a row count as one.
void Win32Tray::wake() { SetEvent(wake_); }

Result<void> Win32Tray::set_icon(const TrayIcon& icon) {
  if (!window_) return fail("托盘图标未创建");
  if (auto ok = check_pixels(icon); !ok) return ok;
  HICON made = icon_from_rgba(icon);
  if (!made) return std::unexpected(win32_error("无法生成托盘图标", GetLastError()));
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window_;
  nid.uID = ICON_ID;
  nid.uFlags = NIF_ICON;
  nid.hIcon = made;
  // The shell gets the new icon before the old one is destroyed; if it refuses, the old icon stays
  // in use and the new one is freed.
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    const DWORD code = GetLastError();
    DestroyIcon(made);
    return std::unexpected(Error::with_cause("无法更换托盘图标", win32_text(code)));
  }
  std::lock_guard lk(icon_mu_);
  DestroyIcon(icon_);
  icon_ = made;
  return {};
}

Result<void> Win32Tray::set_menu_text(const std::string& id, const std::string& text) {
  if (!window_) return fail("托盘图标未创建");
  for (size_t i = 0; i < items_.size(); ++i) {
    // Separators have empty ids and are skipped, so an empty id never matches. The first match is
    // changed and keeps its command number.
    if (items_[i].id.empty() || items_[i].id != id) continue;
    const UINT command = static_cast<UINT>(i + 1);
    if (!ModifyMenuW(menu_, command, MF_BYCOMMAND | MF_STRING, command, widen(text).c_str())) {
      return std::unexpected(win32_error("无法更改菜单项", GetLastError()));
    }
    items_[i].text = text;
    return {};
  }
  return fail("没有这个菜单项: " + id);
}

std::optional<TrayIcon> Win32Tray::shown_icon() const {
  // Held for the whole read, so that set_icon() can't destroy the icon while its pixels are
  // copied.
  std::lock_guard lk(icon_mu_);
  return rgba_from_icon(icon_);
}

void Win32Tray::open_menu() {
  POINT at{};
  GetCursorPos(&at);
  // The menu closes on a click elsewhere only while its window is in front.
  SetForegroundWindow(window_);
  // Blocks in the menu's own message loop until it closes, and returns the command instead of
  // sending WM_COMMAND.
  const UINT command = static_cast<UINT>(
      TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
  // An empty message after the menu makes the system switch back to this window properly, so that
  // the next menu doesn't vanish as soon as it opens.
  PostMessageW(window_, WM_NULL, 0, 0);
  if (command >= 1 && command <= items_.size() && on_menu_) on_menu_(items_[command - 1].id);
}

LRESULT CALLBACK Win32Tray::window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  if (self) {
    if (msg == CALLBACK_MESSAGE) {
      const UINT event = LOWORD(lp);
      if (event == WM_LBUTTONUP || event == WM_RBUTTONUP) self->open_menu();
      return 0;
    }
    // The shell started again (Explorer restarted): the icon is added anew.
    if (msg == self->taskbar_created_ && self->taskbar_created_ != 0) {
      self->add_icon();
      return 0;
    }
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace vorrel::platform::win32
