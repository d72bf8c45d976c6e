// The Windows clipboard, hotkeys, key hook and input under Wine: the contract suites,
// and what only the Windows forms have (bounds on data other programs put, the
// listener window, the busy clipboard, the marked synthetic paste).
#include "platform/contract/clipboard_contract.h"
#include "platform/contract/hotkeys_contract.h"
#include "platform/contract/input_contract.h"
#include "platform/contract/keyhook_contract.h"

#include <windows.h>

// windows.h's modifier macros share two names with the hotkey modifiers.
#undef MOD_ALT
#undef MOD_SHIFT

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clip/clipboard.h"
#include "platform/desktop.h"
#include "platform/win32/clipboard_win32.h"
#include "platform/win32/hotkeys_win32.h"
#include "platform/win32/input_win32.h"
#include "platform/win32/keyhook_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::contract {
namespace {

using namespace std::chrono_literals;
using win32::narrow;
using win32::widen;

// Runs the clipboard helper (another program) and waits for it; its exit code.
DWORD run_clip_helper(const std::string& mode, const std::string& arg) {
  std::wstring exe = widen(VORREL_CLIP_HELPER);
  std::wstring cmd = L"\"" + exe + L"\" " + widen(mode) + L" \"" + widen(arg) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return GetLastError();
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

struct Win32ClipboardBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Clipboard> make() { return std::make_unique<win32::Win32Clipboard>(); }
  static std::shared_ptr<void> change_elsewhere(Clipboard&, const std::string& text) {
    EXPECT_EQ(run_clip_helper("copy", text), 0u);
    return nullptr;  // the copy outlives its program
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ClipboardContract, Win32ClipboardBackend);

INPUT key_event(WORD vk, bool press, ULONG_PTR extra = 0) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = press ? 0 : KEYEVENTF_KEYUP;
  in.ki.dwExtraInfo = extra;
  return in;
}

// The user types `vk` with the virtual keys of `held` held around it.
void type_keys(const std::vector<WORD>& held, WORD vk) {
  std::vector<INPUT> in;
  for (WORD h : held) in.push_back(key_event(h, true));
  in.push_back(key_event(vk, true));
  in.push_back(key_event(vk, false));
  for (auto it = held.rbegin(); it != held.rend(); ++it) in.push_back(key_event(*it, false));
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

std::vector<WORD> modifier_keys(uint32_t mods) {
  std::vector<WORD> held;
  if (mods & MOD_CTRL) held.push_back(VK_CONTROL);
  if (mods & MOD_SHIFT) held.push_back(VK_SHIFT);
  if (mods & MOD_ALT) held.push_back(VK_MENU);
  return held;
}

std::unique_ptr<win32::Win32Hotkeys> made_hotkeys() {
  auto h = win32::make_win32_hotkeys();
  EXPECT_TRUE(h) << h.error().full_text();
  return h ? std::move(*h) : nullptr;
}

struct Win32HotkeysBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Hotkeys> make() { return made_hotkeys(); }
  static void press(Hotkeys&, uint32_t mods, char key) { type_keys(modifier_keys(mods), static_cast<WORD>(key)); }
  static std::shared_ptr<void> hold_elsewhere(Hotkeys&, uint32_t mods, char key) {
    std::shared_ptr<Hotkeys> other = made_hotkeys();
    if (other) {
      EXPECT_TRUE(other->register_hotkey(0, mods, key));
    }
    return other;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, HotkeysContract, Win32HotkeysBackend);

void send_mouse(DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  SendInput(1, &in, sizeof(INPUT));
}

void click_button(int button) {
  const DWORD down = button == 1 ? MOUSEEVENTF_LEFTDOWN : button == 2 ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_RIGHTDOWN;
  send_mouse(down);
  send_mouse(down << 1);  // the matching up
}

struct Win32InputBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Input> make() { return std::make_unique<win32::Win32Input>(); }
  static void click(Input&, int button) { click_button(button); }
  static void move_pointer(Input&, Point p) { EXPECT_TRUE(SetCursorPos(p.x, p.y)); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, InputContract, Win32InputBackend);

// A visible window in front with the keyboard focus, on a thread of its own, that
// notes every key it receives (virtual key, down or up, Ctrl held).
class KeyRecorder {
 public:
  struct Key {
    WPARAM vk;
    bool down;
    bool ctrl;
    bool operator==(const Key&) const = default;
  };

  KeyRecorder() {
    std::promise<HWND> made;
    auto window = made.get_future();
    thread_ = std::thread([this, made = std::move(made)]() mutable {
      WNDCLASSW wc{};
      wc.lpfnWndProc = proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"VorrelTestKeyRecorder";
      RegisterClassW(&wc);
      HWND w = CreateWindowExW(0, wc.lpszClassName, L"key recorder", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300,
                               200, nullptr, nullptr, wc.hInstance, nullptr);
      if (w) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      made.set_value(w);
      if (!w) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    hwnd_ = window.get();
    if (hwnd_) bring_to_front();
  }
  ~KeyRecorder() {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND window() const { return hwnd_; }
  // Makes this window the one in front with the focus, as a user's click would.
  bool bring_to_front() {
    SetForegroundWindow(hwnd_);
    return eventually([&] { return GetForegroundWindow() == hwnd_; }, 5s);
  }
  std::vector<Key> keys() {
    std::lock_guard lk(mu_);
    return keys_;
  }
  size_t presses(WPARAM vk, bool ctrl) {
    auto k = keys();
    return static_cast<size_t>(std::count(k.begin(), k.end(), Key{vk, true, ctrl}));
  }
  // Sends an end mark (a key nothing takes) and waits until it arrived: whatever was
  // typed before has been decided on and delivered.
  void wait_delivered() {
    const size_t marks = presses(END_MARK, false);
    type_keys({}, END_MARK);
    EXPECT_TRUE(eventually([&] { return presses(END_MARK, false) > marks; })) << "the end mark never arrived";
  }
  static constexpr WORD END_MARK = VK_F9;

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<KeyRecorder*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && (msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP)) {
      std::lock_guard lk(self->mu_);
      self->keys_.push_back({wp, msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN, (GetKeyState(VK_CONTROL) & 0x8000) != 0});
      return 0;
    }
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::thread thread_;
  HWND hwnd_ = nullptr;
  std::mutex mu_;
  std::vector<Key> keys_;
};

WORD vk_of(uint32_t key) {
  switch (key) {
    case KEY_UP:
      return VK_UP;
    case KEY_DOWN:
      return VK_DOWN;
    case KEY_RIGHT:
      return VK_RIGHT;
    case KEY_LEFT:
      return VK_LEFT;
    case KEY_ENTER:
      return VK_RETURN;
    case KEY_ESCAPE:
      return VK_ESCAPE;
    default:
      return static_cast<WORD>(key);
  }
}

constexpr uint32_t TEST_MARKER = 0x54455354;  // "TEST"

// Keys go to the recorder, the application in front; our own keys are sent the way
// the program sends them (marked).
class Win32KeyHookBackend {
 public:
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<KeyHook> make() {
    if (!recorder_.window()) {
      ADD_FAILURE() << "the key recorder did not start";
      return nullptr;
    }
    return std::make_unique<win32::Win32KeyHook>();
  }
  uint64_t front() { return reinterpret_cast<uintptr_t>(recorder_.window()); }
  void type(KeyHook&, uint32_t key, bool ctrl) {
    type_keys(ctrl ? std::vector<WORD>{VK_CONTROL} : std::vector<WORD>{}, vk_of(key));
    recorder_.wait_delivered();
  }
  void type_own(KeyHook&, uint32_t key) {
    input_.send_keys({{vk_of(key), true}, {vk_of(key), false}}, TEST_MARKER);
    recorder_.wait_delivered();
  }
  size_t reached(KeyHook&, uint32_t key, bool ctrl) { return recorder_.presses(vk_of(key), ctrl); }
  void click(KeyHook&, int button, Point at) {
    EXPECT_TRUE(SetCursorPos(at.x, at.y));
    click_button(button);
  }
  void activate_other(KeyHook&) {
    other_ = std::make_unique<KeyRecorder>();
    EXPECT_EQ(GetForegroundWindow(), other_->window());
  }

 private:
  KeyRecorder recorder_;
  win32::Win32Input input_;
  std::unique_ptr<KeyRecorder> other_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, KeyHookContract, Win32KeyHookBackend);

}  // namespace
}  // namespace vorrel::platform::contract
