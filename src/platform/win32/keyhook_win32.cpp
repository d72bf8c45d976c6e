#include "platform/win32/keyhook_win32.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/win32/hotkeys_win32.h"
#include "platform/win32/input_win32.h"
#include "platform/win32/message_loop_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

constexpr UINT MSG_SETTLE = WM_APP + 1;
constexpr UINT MSG_WAKE = WM_APP + 2;
// While the keys are wanted, the window in front is also looked at this often: Wine
// sends no EVENT_SYSTEM_FOREGROUND.
constexpr UINT FOREGROUND_POLL_MS = 100;
// The longest a navigation key waits for a hotkey press before it to be handled.
constexpr std::chrono::milliseconds HOTKEY_WAIT{100};

// The key of a virtual-key code, 0 for none.
uint32_t key_of(DWORD vk) {
  switch (vk) {
    case VK_UP:
      return KEY_UP;
    case VK_DOWN:
      return KEY_DOWN;
    case VK_RIGHT:
      return KEY_RIGHT;
    case VK_LEFT:
      return KEY_LEFT;
    case VK_RETURN:
      return KEY_ENTER;
    case VK_ESCAPE:
      return KEY_ESCAPE;
    default:
      if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return vk;
      return 0;
  }
}

struct Running {
  const std::vector<GrabKey>& keys;
  const KeyHookHandlers& h;
  std::vector<DWORD> swallowed;  // keys whose press was swallowed, release to come
  HWND last_front = GetForegroundWindow();
  UINT_PTR front_timer = 0;

  bool wanted() const { return h.wanted && h.wanted(); }

  void look_at_front() {
    HWND front = GetForegroundWindow();
    if (front == last_front) return;
    last_front = front;
    if (h.on_active_change) h.on_active_change();
  }
  // The polling of the window in front runs while the keys are wanted.
  void follow_wanted() {
    const bool w = wanted();
    if (w && !front_timer) {
      last_front = GetForegroundWindow();
      front_timer = SetTimer(nullptr, 0, FOREGROUND_POLL_MS, nullptr);
    } else if (!w && front_timer) {
      KillTimer(nullptr, front_timer);
      front_timer = 0;
    }
  }

  // Whether the key event is swallowed.
  bool on_key(WPARAM msg, const KBDLLHOOKSTRUCT& k) {
    const bool is_down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
    if (is_down || msg == WM_KEYUP || msg == WM_SYSKEYUP) note_hotkey_key(k.vkCode, is_down);
    if (msg == WM_KEYUP || msg == WM_SYSKEYUP) {
      auto it = std::find(swallowed.begin(), swallowed.end(), k.vkCode);
      if (it == swallowed.end()) return false;
      swallowed.erase(it);
      return true;
    }
    if (!is_down) return false;
    const bool swallow = decide(k);
    // A press that goes on (a repeat once navigation ended) takes its release along.
    if (!swallow)
      std::erase(swallowed, k.vkCode);
    else if (std::find(swallowed.begin(), swallowed.end(), k.vkCode) == swallowed.end())
      swallowed.push_back(k.vkCode);
    return swallow;
  }

  // Whether a key-down is swallowed.
  bool decide(const KBDLLHOOKSTRUCT& k) {
    const uint32_t key = key_of(k.vkCode);
    auto g = std::find_if(keys.begin(), keys.end(), [&](const GrabKey& grab) { return key != 0 && grab.key == key; });
    if (g == keys.end()) return false;
    // A hotkey pressed just before may be starting navigation.
    wait_for_hotkey_presses(HOTKEY_WAIT);
    if (!wanted()) return false;
    const bool ctrl = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
    if (g->needs_ctrl && !ctrl) return false;
    // Keys are taken only from the target while it is in front.
    HWND target = reinterpret_cast<HWND>(static_cast<uintptr_t>(h.target ? h.target() : 0));
    if (target && IsWindow(target) && GetForegroundWindow() != target) return false;
    const bool own = (k.flags & LLKHF_INJECTED) && is_own_marker(k.dwExtraInfo);
    return h.on_key && h.on_key(GrabbedPress{key, ctrl, own}) == KeyDecision::Swallow;
  }

  void on_mouse(WPARAM msg, const MSLLHOOKSTRUCT& m) {
    int button = msg == WM_LBUTTONDOWN ? 1 : msg == WM_MBUTTONDOWN ? 2 : msg == WM_RBUTTONDOWN ? 3 : 0;
    if (button != 0 && h.on_button) h.on_button(button, Point{m.pt.x, m.pt.y});
  }
};

// The hook procedures have no argument of ours: the run on this thread.
thread_local Running* running = nullptr;

LRESULT CALLBACK keyboard_proc(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && running) {
    const bool swallow = running->on_key(wp, *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp));
    running->follow_wanted();
    if (swallow) return 1;
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK mouse_proc(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && running && wp != WM_MOUSEMOVE) {
    running->on_mouse(wp, *reinterpret_cast<const MSLLHOOKSTRUCT*>(lp));
    running->follow_wanted();
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

void CALLBACK foreground_proc(HWINEVENTHOOK, DWORD event, HWND, LONG, LONG, DWORD, DWORD) {
  if (event == EVENT_SYSTEM_FOREGROUND && running) running->look_at_front();
}

}  // namespace

struct Win32KeyHook::Impl {
  LoopStopper loops;
  // settle(): each caller takes the next number; the hook's thread reports the last
  // number it has seen.
  std::mutex mu;
  std::condition_variable cv;
  DWORD thread = 0;  // of the running hook, 0 for none
  uint64_t asked = 0, done = 0;

  void set_thread(DWORD t) {
    std::lock_guard lk(mu);
    thread = t;
    cv.notify_all();
  }
};

Win32KeyHook::Win32KeyHook() : impl_(std::make_unique<Impl>()) {}
Win32KeyHook::~Win32KeyHook() = default;

Result<void> Win32KeyHook::run(const std::vector<GrabKey>& keys, const KeyHookHandlers& handlers) {
  if (!impl_->loops.enter()) return {};
  Running run{keys, handlers, {}};
  struct End {
    Impl& impl;
    ~End() {
      running = nullptr;
      impl.set_thread(0);
      impl.loops.leave();
    }
  } end{*impl_};
  running = &run;
  HINSTANCE module = GetModuleHandleW(nullptr);
  HHOOK keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_proc, module, 0);
  if (!keyboard) return fail(win32_error("安装键盘钩子失败", GetLastError()));
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_proc, module, 0);
  if (!mouse) {
    DWORD code = GetLastError();
    UnhookWindowsHookEx(keyboard);
    return fail(win32_error("安装鼠标钩子失败", code));
  }
  HWINEVENTHOOK foreground = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, foreground_proc,
                                             0, 0, WINEVENT_OUTOFCONTEXT);
  impl_->set_thread(GetCurrentThreadId());
  if (handlers.on_ready) handlers.on_ready();
  run.follow_wanted();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == WM_TIMER && msg.wParam == run.front_timer) {
      run.look_at_front();
      run.follow_wanted();
      continue;
    }
    if (msg.hwnd == nullptr && (msg.message == MSG_SETTLE || msg.message == MSG_WAKE)) {
      run.follow_wanted();
      if (msg.message == MSG_WAKE) continue;
      std::lock_guard lk(impl_->mu);
      impl_->done = std::max<uint64_t>(impl_->done, msg.wParam);
      impl_->cv.notify_all();
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (run.front_timer) KillTimer(nullptr, run.front_timer);
  if (foreground) UnhookWinEvent(foreground);
  UnhookWindowsHookEx(mouse);
  UnhookWindowsHookEx(keyboard);
  return {};
}

void Win32KeyHook::wake() {
  std::lock_guard lk(impl_->mu);
  if (impl_->thread) PostThreadMessageW(impl_->thread, MSG_WAKE, 0, 0);
}

bool Win32KeyHook::settle(std::chrono::milliseconds bound) {
  std::unique_lock lk(impl_->mu);
  if (impl_->thread == 0) return false;
  const uint64_t mine = ++impl_->asked;
  if (!PostThreadMessageW(impl_->thread, MSG_SETTLE, static_cast<WPARAM>(mine), 0)) return false;
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->done >= mine || impl_->thread == 0; }) &&
         impl_->done >= mine;
}

void Win32KeyHook::stop() { impl_->loops.stop(); }

}  // namespace vorrel::platform::win32
