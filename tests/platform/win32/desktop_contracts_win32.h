#pragma once
// The backends the desktop contract suites run against under Wine: the real services,
// driven the way a user and the system drive them.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/contract/tray_contract.h"
#include "platform/win32/desktop_support_win32.h"
#include "platform/win32/file_dialog_win32.h"
#include "platform/win32/notify_win32.h"
#include "platform/win32/shell_win32.h"
#include "platform/win32/text_win32.h"
#include "platform/win32/tray_win32.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vorrel::platform::contract {

// A tray icon of its own on a tray thread (Wine's notification area holds it).
struct TrayOnItsThread {
  explicit TrayOnItsThread(std::shared_ptr<win32::BalloonTarget> balloon)
      : thread(std::make_unique<win32::Win32Tray>(std::move(balloon))) {
    made = thread.call([](Tray& t) {
      return t.create(solid_icon(32, 20, 90, 200), "Vorrel", {{"t.quit", "退出"}}, [](const std::string&) {});
    });
  }
  TrayThread thread;
  Result<void> made;
};

// Wine has no Windows Runtime toasts: what is held to the contract here is the fallback,
// the balloon on the tray icon, as the shell took it. A toast really shown cannot be
// seen under Wine.
struct Win32NotifyBackend {
  static const char* unavailable() { return nullptr; }
  Win32NotifyBackend() { EXPECT_TRUE(tray.made) << tray.made.error().full_text(); }
  std::unique_ptr<Notify> make() {
    win32::Win32Notify::Options o;
    o.on_delivered = [this](const std::string& title, const std::string& body, win32::NotifyRoute route) {
      std::lock_guard lk(mu);
      delivered.emplace_back(title, body);
      routes.push_back(route);
    };
    return std::make_unique<win32::Win32Notify>(
        balloon,
        [this](const std::string& e) {
          std::lock_guard lk(mu);
          failures.push_back(e);
        },
        o);
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lk(mu);
    return delivered;
  }
  std::vector<std::string> errors() {
    std::lock_guard lk(mu);
    return failures;
  }
  std::shared_ptr<win32::BalloonTarget> balloon = std::make_shared<win32::BalloonTarget>();
  TrayOnItsThread tray{balloon};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> delivered;
  std::vector<win32::NotifyRoute> routes;
  std::vector<std::string> failures;
};

// The texts of a menu as the popup shows them, "" for a separator.
inline std::vector<std::string> menu_strings(HMENU menu) {
  std::vector<std::string> out;
  const int n = menu ? GetMenuItemCount(menu) : 0;
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) return {};
    out.push_back((info.fType & MFT_SEPARATOR) ? std::string() : win32::narrow(text));
  }
  return out;
}

// A click on the icon reaches the tray's window as the shell sends it; the menu that
// opens is clicked with the pointer (xdotool), as a user picks an entry.
struct Win32TrayBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Tray> make() {
    auto t = std::make_unique<win32::Win32Tray>();
    made = t.get();
    return t;
  }
  std::vector<std::string> menu_texts() { return menu_strings(made->menu()); }
  void choose(size_t index) {
    ASSERT_TRUE(made->window());
    PostMessageW(made->window(), win32::Win32Tray::CALLBACK_MESSAGE, win32::Win32Tray::ICON_ID, WM_RBUTTONUP);
    HWND menu_window = nullptr;
    ASSERT_TRUE(eventually([&] {
      auto open = test::win32::own_windows(L"#32768");
      menu_window = open.empty() ? nullptr : open.front();
      return menu_window != nullptr;
    })) << "no menu opened";
    RECT item{}, shown{};
    ASSERT_TRUE(eventually([&] {
      return GetMenuItemRect(made->window(), made->menu(), static_cast<UINT>(index), &item) && item.right > item.left &&
             GetWindowRect(menu_window, &shown);
    }));
    POINT at{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    // Wine gives the item's place within the menu's window, Windows on the screen.
    if (!PtInRect(&shown, at)) {
      at.x += shown.left;
      at.y += shown.top;
    }
    EXPECT_TRUE(test::win32::xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"}));
    EXPECT_TRUE(eventually([&] { return test::win32::own_windows(L"#32768").empty(); })) << "the menu stayed open";
  }
  std::optional<TrayIcon> shown_icon() { return made ? made->shown_icon() : std::nullopt; }
  win32::Win32Tray* made = nullptr;
};

// A program of the build by its Windows path (Z: is the root of the Linux files).
inline std::wstring windows_path(const char* unix_path) {
  std::wstring p = L"Z:" + win32::widen(unix_path);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  return p;
}

// The registered handler of https links is a recording stand-in for the test's life
// (in the classes root: Wine does not lay the user's classes over the machine's).
struct Win32ShellBackend {
  static const char* unavailable() { return nullptr; }
  // The https handler is the Wine prefix's, shared by every test process of the suite:
  // one backend at a time holds it, from before it is set until after it is put back.
  struct HandlerLock {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\VorrelTestHttpsHandler");
    HandlerLock() { WaitForSingleObject(mutex, INFINITE); }
    ~HandlerLock() {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;
  } handler_lock;
  static constexpr const wchar_t* HANDLER = L"https\\shell\\open\\command";
  Win32ShellBackend() {
    SetEnvironmentVariableW(L"VORREL_OPEN_RECORD", record.wstring().c_str());
    wchar_t old[1024] = {};
    DWORD size = sizeof old;
    had_handler =
        RegGetValueW(HKEY_CLASSES_ROOT, HANDLER, nullptr, RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS;
    old_handler = old;
    set_handler(L"\"" + windows_path(VORREL_OPEN_RECORDER) + L"\" \"%1\"");
  }
  ~Win32ShellBackend() {
    if (had_handler) {
      set_handler(old_handler);
    } else {
      RegDeleteTreeW(HKEY_CLASSES_ROOT, L"https");
    }
    SetEnvironmentVariableW(L"VORREL_OPEN_RECORD", nullptr);
  }
  static void set_handler(const std::wstring& command) {
    EXPECT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, HANDLER, nullptr, REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::unique_ptr<Shell> make() { return std::make_unique<win32::Win32Shell>(windows_path(VORREL_OPEN_RECORDER)); }
  // Each call's arguments; a call with more than one shows them joined by " | ".
  std::vector<std::string> calls() {
    std::ifstream in(record, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      std::string joined, arg;
      std::istringstream args(line);
      while (std::getline(args, arg, '\0')) joined += (joined.empty() ? "" : " | ") + arg;
      out.push_back(joined);
    }
    return out;
  }
  // The links as the handler read them, with the characters the shell encodes for the
  // command line (link_for_shell, tested on its own) read back.
  std::vector<std::string> opened() {
    eventually([&] { return !calls().empty(); });
    std::vector<std::string> out;
    for (const std::string& call : calls()) {
      std::string link;
      for (size_t i = 0; i < call.size(); ++i) {
        const std::string code = call.substr(i, 3);
        if (code == "%20" || code == "%22" || code == "%09") {
          link += code == "%20" ? ' ' : code == "%22" ? '"' : '\t';
          i += 2;
        } else {
          link += call[i];
        }
      }
      out.push_back(link);
    }
    return out;
  }
  test::TempDir dir;
  std::filesystem::path record = dir.path() / "opened.txt";
  bool had_handler = false;
  std::wstring old_handler;
};

// The user's part is done on the dialog's window as a user does it: the name typed into
// its file name field, then its OK button or Escape (its Cancel).
class Win32FileDialogBackend {
 public:
  static const char* unavailable() { return nullptr; }
  ~Win32FileDialogBackend() { finish(); }
  std::unique_ptr<FileDialog> make() { return std::make_unique<win32::Win32FileDialog>(); }
  void will_type(const std::filesystem::path& p) {
    user_ = std::thread([p] {
      HWND d = dialog();
      if (!d) return;
      HWND field = name_field(d);
      ASSERT_TRUE(field) << "no file name field";
      SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(p.wstring().c_str()));
      PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
  }
  void will_accept(const std::string& proposed) {
    user_ = std::thread([proposed] {
      HWND d = dialog();
      if (!d) return;
      HWND field = name_field(d);
      ASSERT_TRUE(field) << "no file name field";
      wchar_t text[MAX_PATH] = {};
      GetWindowTextW(field, text, MAX_PATH);
      EXPECT_EQ(win32::narrow(text), proposed);
      PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
  }
  void will_cancel() {
    user_ = std::thread([] {
      if (HWND d = dialog()) PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
  }
  void finish() {
    if (user_.joinable()) user_.join();
  }

 private:
  static HWND dialog() {
    HWND found = nullptr;
    EXPECT_TRUE(eventually([&] {
      auto all = test::win32::own_windows(L"#32770");
      found = all.empty() ? nullptr : all.front();
      return found != nullptr;
    })) << "no dialog opened";
    return found;
  }
  // The dialog's first visible edit field (the file name; its folder view has none).
  static HWND name_field(HWND dialog) {
    HWND found = nullptr;
    eventually([&] {
      EnumChildWindows(
          dialog,
          [](HWND w, LPARAM lp) -> BOOL {
            wchar_t cls[32] = {};
            GetClassNameW(w, cls, 32);
            if (std::wstring(cls) == L"Edit" && IsWindowVisible(w)) {
              *reinterpret_cast<HWND*>(lp) = w;
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&found));
      return found != nullptr;
    });
    return found;
  }
  std::thread user_;
};

}  // namespace vorrel::platform::contract

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>

#include "platform/win32/window_win32.h"

namespace vorrel::platform::contract {

// A GLFW window on a UI thread of its own that waits in GLFW's events, as the
// program's does: calls from other threads are carried out there.
class GlfwUiThread {
 public:
  GlfwUiThread() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (glfwInit()) {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
        glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        glfw_ = glfwCreateWindow(300, 240, "Vorrel contract", nullptr, nullptr);
      }
      if (glfw_) {
        window = std::make_shared<win32::Win32Window>([this](const std::string& e) {
          std::lock_guard lk(mu_);
          logged.push_back(e);
        });
        window->attach(glfw_);
      }
      ready.set_value();
      while (glfw_ && !stop_) {
        glfwWaitEventsTimeout(0.5);
        std::deque<std::function<void()>> jobs;
        {
          std::lock_guard lk(mu_);
          jobs.swap(jobs_);
        }
        for (auto& j : jobs) j();
      }
      window.reset();
      if (glfw_) glfwDestroyWindow(glfw_);
      glfwTerminate();
    });
    started.wait();
  }
  ~GlfwUiThread() {
    stop_ = true;
    glfwPostEmptyEvent();
    thread_.join();
  }
  // Runs `f` on the UI thread without waiting for it.
  void post(std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(f));
    }
    glfwPostEmptyEvent();
  }
  // Runs `f` on the UI thread and waits for it.
  void call(std::function<void()> f) {
    std::promise<void> done;
    auto fut = done.get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.push_back([&] {
        f();
        done.set_value();
      });
    }
    glfwPostEmptyEvent();
    fut.wait();
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return logged;
  }
  std::shared_ptr<win32::Win32Window> window;

 private:
  GLFWwindow* glfw_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::string> logged;
  std::thread thread_;
};

struct Win32WindowBackend {
  static const char* unavailable() { return nullptr; }
  static std::shared_ptr<Window> make() {
    auto ui = std::make_shared<GlfwUiThread>();
    if (!ui->window) return nullptr;
    return std::shared_ptr<Window>(ui, ui->window.get());
  }
};

}  // namespace vorrel::platform::contract
