#pragma once
// The tray on Windows: a notification-area icon (Shell_NotifyIconW) with its popup
// menu, owned by a hidden window of the thread that creates it. Clicking the icon
// (either button) opens the menu; the choice reaches on_menu on that thread, from
// within pump() or wait().
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "platform/win32/notify_win32.h"

namespace vorrel::platform::win32 {

// The icon's bitmap handle from straight RGBA, and the RGBA back from one.
HICON icon_from_rgba(const TrayIcon& icon);
std::optional<TrayIcon> rgba_from_icon(HICON icon);

class Win32Tray : public Tray {
 public:
  // The message the shell sends the tray's window for the icon's mouse events.
  static constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;
  static constexpr UINT ICON_ID = 1;

  // `balloon` learns the icon while it is there (notifications show on it).
  explicit Win32Tray(std::shared_ptr<BalloonTarget> balloon = {});
  ~Win32Tray() override;
  Result<void> create(const TrayIcon& icon, const std::string& tooltip, const std::vector<TrayMenuItem>& menu,
                      std::function<void(const std::string& id)> on_menu) override;
  void pump() override;
  void wait(std::optional<std::chrono::milliseconds> timeout) override;
  void wake() override;
  Result<void> set_icon(const TrayIcon& icon) override;
  Result<void> set_menu_text(const std::string& id, const std::string& text) override;

  // What the shell was given (tests): the tray's window, its menu, and the picture of
  // the icon now shown. Any thread.
  HWND window() const { return window_.load(); }
  HMENU menu() const { return menu_.load(); }
  std::optional<TrayIcon> shown_icon() const;

 private:
  static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  bool add_icon();
  void open_menu();

  std::shared_ptr<BalloonTarget> balloon_;
  HANDLE wake_ = nullptr;
  std::atomic<HWND> window_{nullptr};
  std::atomic<HMENU> menu_{nullptr};
  mutable std::mutex icon_mu_;  // icon_ is read by shown_icon() on other threads
  HICON icon_ = nullptr;
  std::wstring tooltip_;
  std::vector<TrayMenuItem> items_;
  std::function<void(const std::string&)> on_menu_;
  UINT taskbar_created_ = 0;
};

}  // namespace vorrel::platform::win32
