/*
 * Registers system-wide hotkeys on a thread of their own and hands presses and releases to
 * whichever thread runs run_event_loop. Register and unregister calls are sent as messages to a
 * hidden window on the hotkey thread, which alone touches the id map and the held keys. WM_HOTKEY
 * queues a press there, and a timer that polls the key queues its release. Beside this path,
 * note_hotkey_key counts matching presses as a key hook sees them in process-wide state, and the
 * loop takes each off once on_event returns, so that wait_for_hotkey_presses can block until they
 * are handled.
 */
#include "platform/win32/hotkeys_win32.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

// windows.h's modifier macros share two names with ours.
constexpr UINT WIN_ALT = MOD_ALT, WIN_CONTROL = MOD_CONTROL, WIN_SHIFT = MOD_SHIFT, WIN_WIN = MOD_WIN,
               WIN_NOREPEAT = MOD_NOREPEAT;
#undef MOD_ALT
#undef MOD_SHIFT

constexpr UINT MSG_REGISTER = WM_APP + 1;
constexpr UINT MSG_UNREGISTER = WM_APP + 2;
constexpr UINT_PTR RELEASE_TIMER = 1;
constexpr UINT RELEASE_POLL_MS = 10;
constexpr wchar_t WINDOW_CLASS[] = L"VorrelHotkeys";
// The system takes application hotkey ids below this.
constexpr int MAX_NATIVE_ID = 0xBFFF;

// WIN_NOREPEAT is always set, so a key held down brings one WM_HOTKEY and not a stream of them.
UINT win_modifiers(uint32_t mods) {
  UINT m = WIN_NOREPEAT;
  if (mods & MOD_CTRL) m |= WIN_CONTROL;
  if (mods & MOD_SHIFT) m |= WIN_SHIFT;
  if (mods & MOD_ALT) m |= WIN_ALT;
  if (mods & MOD_SUPER) m |= WIN_WIN;
  return m;
}

std::string combo_text(uint32_t mods, char key) {
  std::string s;
  if (mods & MOD_CTRL) s += "Ctrl+";
  if (mods & MOD_SHIFT) s += "Shift+";
  if (mods & MOD_ALT) s += "Alt+";
  if (mods & MOD_SUPER) s += "Super+";
  return s + key;
}

struct Registration {
  uint32_t id;
  uint32_t modifiers;
  char key;
  Result<void> result;
};

// The combinations registered in this process, and the presses of them the key hook
// saw that on_event has not returned for yet.
struct Combo {
  // Each Impl numbers its native ids from 1, so an id identifies a combination only together with
  // its owner.
  const void* owner;
  int native;
  UINT vk;
  UINT modifiers;  // without MOD_NOREPEAT
};

// Shared by all Win32Hotkeys objects of the process; `mu` guards every field.
struct Presses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Combo> combos;
  std::vector<uint32_t> held;  // keys down (the key hook's view)
  // Presses counted by note_hotkey_key and not yet taken off by press_handled or by a wait that
  // ran out.
  int pending = 0;
};

Presses& presses() {
  static Presses p;
  return p;
}

// The high bit of GetAsyncKeyState means the key is down now. VK_CONTROL, VK_SHIFT and VK_MENU
// cover both sides of the keyboard, while the Windows keys have no common code and are asked one
// by one.
UINT modifiers_down() {
  auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
  UINT m = 0;
  if (down(VK_CONTROL)) m |= WIN_CONTROL;
  if (down(VK_SHIFT)) m |= WIN_SHIFT;
  if (down(VK_MENU)) m |= WIN_ALT;
  if (down(VK_LWIN) || down(VK_RWIN)) m |= WIN_WIN;
  return m;
}

void forget_combo(const void* owner, int native) {
  auto& p = presses();
  std::lock_guard lk(p.mu);
  std::erase_if(p.combos, [&](const Combo& c) { return c.owner == owner && c.native == native; });
}

void press_handled() {
  auto& p = presses();
  std::lock_guard lk(p.mu);
  // The count may already be 0, when a wait timed out and cleared it or the hook did not see the
  // press; it must not go negative.
  if (p.pending > 0) --p.pending;
  p.cv.notify_all();
}

}  // namespace

void note_hotkey_key(uint32_t vk, bool down) {
  auto& p = presses();
  std::lock_guard lk(p.mu);
  auto it = std::find(p.held.begin(), p.held.end(), vk);
  if (!down) {
    if (it != p.held.end()) p.held.erase(it);
    return;
  }
  if (it != p.held.end()) return;  // a repeat: MOD_NOREPEAT reports none
  p.held.push_back(vk);
  const UINT mods = modifiers_down();
  // Modifiers must match exactly: with Ctrl+Q registered, Ctrl+Shift+Q is not counted. The first
  // match ends the search, so one press adds at most 1.
  for (const auto& c : p.combos) {
    if (c.vk == vk && c.modifiers == mods) {
      ++p.pending;
      return;
    }
  }
}

void wait_for_hotkey_presses(std::chrono::milliseconds bound) {
  auto& p = presses();
  std::unique_lock lk(p.mu);
  // On timeout the count is cleared, so a press whose event never comes does not hold up later
  // waits as well.
  if (!p.cv.wait_for(lk, bound, [&] { return p.pending == 0; })) p.pending = 0;
}

struct Win32Hotkeys::Impl {
  Thread thread;
  HWND hwnd = nullptr;

  // What the loop delivers, in order.
  std::mutex mu;
  std::condition_variable cv;
  // Filled by the hotkey thread and emptied by run_event_loop, under `mu`.
  std::deque<HotkeyEvent> events;
  bool stopped = false;

  // The hotkey thread's own.
  std::map<int, uint32_t> ids;  // native id -> the caller's id
  int next_native = 1;
  struct Held {
    UINT vk;
    uint32_t id;
  };
  // Keys whose press was delivered and whose release is still to come. The id is kept here because
  // `ids` may have lost it by then.
  std::vector<Held> held;

  void deliver(HotkeyEvent e) {
    std::lock_guard lk(mu);
    events.push_back(e);
    cv.notify_all();
  }

  void drop(uint32_t id) {
    for (auto it = ids.begin(); it != ids.end();) {
      if (it->second != id) {
        ++it;
        continue;
      }
      UnregisterHotKey(hwnd, it->first);
      forget_combo(this, it->first);
      it = ids.erase(it);
    }
  }

  // Runs on the hotkey thread, since RegisterHotKey accepts only a window of the calling thread.
  // The outcome goes into `r`, which the sender reads afterwards.
  void add(Registration& r) {
    // For letters and digits the virtual key code equals the upper-case ASCII code, so 'q' becomes
    // 'Q', 0x51, and is passed on as the key without a table.
    const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(r.key)));
    if (!std::isalnum(static_cast<unsigned char>(key)) || key > 'Z') {
      r.result = fail("键盘上没有这个键: " + combo_text(r.modifiers, r.key));
      return;
    }
    // The id's earlier combination is given up first; otherwise registering the same one again
    // would be refused as taken. If the new registration then fails, the id is left with none.
    drop(r.id);
    if (next_native > MAX_NATIVE_ID) next_native = 1;
    const int native = next_native++;
    if (!RegisterHotKey(hwnd, native, win_modifiers(r.modifiers), static_cast<UINT>(key))) {
      const DWORD code = GetLastError();
      r.result = code == ERROR_HOTKEY_ALREADY_REGISTERED
                     ? fail("热键已被其他程序占用: " + combo_text(r.modifiers, key))
                     : fail(win32_error("注册热键失败: " + combo_text(r.modifiers, key), code));
      return;
    }
    ids[native] = r.id;
    {
      auto& p = presses();
      std::lock_guard lk(p.mu);
      // Stored without WIN_NOREPEAT, which modifiers_down never returns; with it the hook's
      // comparison could not match.
      p.combos.push_back({this, native, static_cast<UINT>(key), win_modifiers(r.modifiers) & ~WIN_NOREPEAT});
    }
    r.result = {};
  }

  void pressed(int native, UINT vk) {
    auto it = ids.find(native);
    // A WM_HOTKEY may still be in the queue when its combination is dropped; it is then ignored.
    if (it == ids.end()) return;
    deliver({it->second, true});
    held.push_back({vk, it->second});
    // WM_HOTKEY tells of the press alone, so the release is found by polling. Setting the timer
    // again under the same id restarts it and adds no second one.
    SetTimer(hwnd, RELEASE_TIMER, RELEASE_POLL_MS, nullptr);
  }

  // A press held when its combination was given back still brings its release.
  void look_for_releases() {
    std::erase_if(held, [&](const Held& h) {
      if (GetAsyncKeyState(static_cast<int>(h.vk)) & 0x8000) return false;
      deliver({h.id, false});
      return true;
    });
    if (held.empty()) KillTimer(hwnd, RELEASE_TIMER);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages sent during window creation arrive before run has stored the pointer.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case MSG_REGISTER:
        self->add(*reinterpret_cast<Registration*>(lp));
        return 0;
      case MSG_UNREGISTER:
        self->drop(static_cast<uint32_t>(wp));
        return 0;
      case WM_HOTKEY:
        self->pressed(static_cast<int>(wp), HIWORD(lp));
        return 0;
      case WM_TIMER:
        if (wp == RELEASE_TIMER) self->look_for_releases();
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        // The registrations are given back while the window still exists, and their combinations
        // leave the shared list before this object can go. PostQuitMessage then ends the loop in
        // run.
        for (const auto& [native, id] : self->ids) {
          UnregisterHotKey(hwnd, native);
          forget_combo(self, native);
        }
        self->ids.clear();
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // The hotkey thread: its window, then its message loop until the window goes.
  void run(std::promise<Result<HWND>>& made) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = module;
    wc.lpszClassName = WINDOW_CLASS;
    // The result is not checked: for a second object in the process the class already exists, and
    // CreateWindowExW finds it. Any other failure shows as a missing window.
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, WINDOW_CLASS, WINDOW_CLASS, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
    if (!w) {
      made.set_value(fail(win32_error("创建热键窗口失败", GetLastError())));
      return;
    }
    // The handle and the window's pointer are set before the promise is fulfilled, because the
    // maker may send messages as soon as it wakes.
    hwnd = w;
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    made.set_value(w);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
};

Win32Hotkeys::Win32Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The window is closed by a posted message, as only its own thread may destroy it. The destructor
// joins that thread but does not wait for run_event_loop, which must have returned before.
Win32Hotkeys::~Win32Hotkeys() {
  stop();
  PostMessageW(impl_->hwnd, WM_CLOSE, 0, 0);
  impl_->thread.join();
}

Result<void> Win32Hotkeys::register_hotkey(uint32_t id, uint32_t modifiers, char key) {
  // SendMessageW blocks until the window procedure has returned, so a pointer to this local is
  // enough. The preset error remains if the message never reaches add.
  Registration r{id, modifiers, key, fail("热键线程未响应")};
  SendMessageW(impl_->hwnd, MSG_REGISTER, 0, reinterpret_cast<LPARAM>(&r));
  return r.result;
}

void Win32Hotkeys::unregister_hotkey(uint32_t id) { SendMessageW(impl_->hwnd, MSG_UNREGISTER, id, 0); }

Result<void> Win32Hotkeys::run_event_loop(const std::function<void(HotkeyEvent)>& on_event) {
  std::unique_lock lk(impl_->mu);
  for (;;) {
    impl_->cv.wait(lk, [&] { return impl_->stopped || !impl_->events.empty(); });
    // Checked before the queue, so events still waiting at a stop are dropped. `stopped` is not
    // reset, and a later call returns at once.
    if (impl_->stopped) return {};
    HotkeyEvent e = impl_->events.front();
    impl_->events.pop_front();
    // on_event runs without the lock: it may call stop, which takes the same mutex, and the hotkey
    // thread can go on queueing meanwhile.
    lk.unlock();
    on_event(e);
    // Only presses were counted by the hook, so a release takes nothing off.
    if (e.pressed) press_handled();
    lk.lock();
  }
}

void Win32Hotkeys::stop() {
  std::lock_guard lk(impl_->mu);
  impl_->stopped = true;
  impl_->cv.notify_all();
}

Result<std::unique_ptr<Win32Hotkeys>> make_win32_hotkeys() {
  auto impl = std::make_unique<Win32Hotkeys::Impl>();
  std::promise<Result<HWND>> made;
  auto result = made.get_future();
  // The thread keeps this raw pointer; moving the unique_ptr later does not move the object it
  // points to.
  Win32Hotkeys::Impl* self = impl.get();
  auto t = spawn_thread("hotkeys", [self, made = std::move(made)]() mutable { self->run(made); });
  if (!t) return fail(t.error());
  impl->thread = std::move(*t);
  // Waits until the window exists or could not be made, so a returned object can take
  // registrations at once.
  auto hwnd = result.get();
  if (!hwnd) return fail(hwnd.error());
  return std::make_unique<Win32Hotkeys>(std::move(impl));
}

}  // namespace vorrel::platform::win32
