#pragma once
// Notifications on Windows: a toast through the Windows Runtime's notification manager
// for the program's application id, else (no Windows Runtime toasts, as under Wine or
// on older systems) a balloon on the program's tray icon. A notification that cannot go
// out either way is reported to `on_error`, never to the caller.
#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/notify.h"

namespace vorrel::platform::win32 {

// The tray icon a balloon is shown on: set by the tray while its icon is there.
class BalloonTarget {
 public:
  void set(HWND window, UINT id) {
    std::lock_guard lk(mu_);
    window_ = window;
    id_ = id;
  }
  void clear() { set(nullptr, 0); }
  // Shows the balloon on the icon; false (and `why`) when there is none or the shell
  // refused it.
  bool show(const std::wstring& title, const std::wstring& text, std::string& why);

 private:
  std::mutex mu_;
  HWND window_ = nullptr;
  UINT id_ = 0;
};

// Plain text of notification markup: tags dropped, the XML entities (named and
// numeric) read, characters XML cannot carry (controls other than tab and line
// breaks) as spaces. Toasts and balloons show no markup.
std::string markup_to_plain(const std::string& markup);

// Plain text with the characters XML cannot carry (controls other than tab and line
// breaks) as spaces.
std::string without_controls(std::string text);

// The toast document for a title and a body of plain text.
std::wstring toast_xml(const std::string& title, const std::string& body_plain);

// `text` cut to at most `units` UTF-16 units (a fixed field of the system's), never
// inside a surrogate pair.
std::wstring fit_units(std::wstring text, size_t units);

enum class NotifyRoute { Toast, Balloon };

class Win32Notify : public Notify {
 public:
  struct Options {
    std::wstring app_id = L"Vorrel";
    // Off: straight to the balloon (tests of that path).
    bool toasts = true;
    // Each notification the system took, with the way it went (tests and the log).
    std::function<void(const std::string& title, const std::string& body_markup, NotifyRoute)> on_delivered;
  };
  Win32Notify(std::shared_ptr<BalloonTarget> balloon, std::function<void(const std::string&)> on_error,
              Options options);
  Win32Notify(std::shared_ptr<BalloonTarget> balloon, std::function<void(const std::string&)> on_error)
      : Win32Notify(std::move(balloon), std::move(on_error), Options{}) {}
  void show_toast(const std::string& title, const std::string& body_markup) override;

 private:
  // Empty when the toast went out, else why not.
  std::string try_toast(const std::wstring& xml);

  std::shared_ptr<BalloonTarget> balloon_;
  std::function<void(const std::string&)> on_error_;
  Options options_;
  std::once_flag runtime_once_;
  struct Runtime;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace vorrel::platform::win32
