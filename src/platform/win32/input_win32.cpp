/*
 * Sends synthetic key presses, reports left mouse presses seen by a hook, and answers where the
 * cursor and the main window are. Each batch of keys goes through send_keys, which records its
 * marker in a process-wide table before the input is sent, so that is_own_marker can already
 * recognise it. Immediate pastes are sent on the caller's thread; delayed ones pass through a
 * queue to a worker started on the first request. The destructor sets the closing flag, wakes the
 * worker and joins it.
 */
#include "platform/win32/input_win32.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/thread.h"
#include "platform/win32/message_loop_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

// The markers synthetic input was sent with (in practice one); 0 marks nothing.
constexpr size_t MAX_MARKERS = 4;
std::atomic<uint64_t> own_markers[MAX_MARKERS];

void note_own_marker(uint32_t marker) {
  if (marker == 0 || is_own_marker(marker)) return;
  // The compare-exchange takes the first empty slot, so two threads adding different markers at
  // once get different slots. Slots are never emptied, and with all four taken a further marker is
  // not recorded.
  for (auto& slot : own_markers) {
    uint64_t none = 0;
    if (slot.compare_exchange_strong(none, marker)) return;
  }
}

// The hook procedure has no argument of ours: the callback of the hook running on
// this thread.
thread_local const std::function<void()>* left_press = nullptr;

LRESULT CALLBACK mouse_proc(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && wp == WM_LBUTTONDOWN && left_press) (*left_press)();
  return CallNextHookEx(nullptr, code, wp, lp);
}

INPUT key_input(uint16_t vk, bool press, uint32_t marker) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = press ? 0 : KEYEVENTF_KEYUP;
  in.ki.dwExtraInfo = marker;
  return in;
}

}  // namespace

bool is_own_marker(uint64_t extra_info) {
  // Empty slots hold 0, so without this test input with no extra information would match one.
  if (extra_info == 0) return false;
  for (const auto& slot : own_markers) {
    if (slot.load() == extra_info) return true;
  }
  return false;
}

struct Win32Input::Impl {
  LoopStopper loops;
  std::atomic<uint64_t> main_window{0};
  std::function<uint64_t()> main_window_source;

  // Pastes asked for later: their times, sent in order by `worker`.
  std::mutex later_mu;
  std::condition_variable later_cv;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> later;
  bool closing = false;
  Thread worker;
};

Win32Input::Win32Input() : impl_(std::make_unique<Impl>()) {}

Win32Input::~Win32Input() {
  {
    std::lock_guard lk(impl_->later_mu);
    impl_->closing = true;
  }
  impl_->later_cv.notify_all();
  impl_->worker.join();
}

Result<void> Win32Input::run_mouse_hook(const std::function<void()>& on_left_press) {
  if (!impl_->loops.enter()) return {};
  struct Leave {
    LoopStopper& loops;
    ~Leave() { loops.leave(); }
  } leave{impl_->loops};
  left_press = &on_left_press;
  HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, mouse_proc, GetModuleHandleW(nullptr), 0);
  if (!hook) {
    left_press = nullptr;
    return fail(win32_error("安装鼠标钩子失败", GetLastError()));
  }
  // Windows calls a low-level hook through the message loop of the thread that installed it, so
  // presses arrive only while this pumps.
  pump_messages();
  UnhookWindowsHookEx(hook);
  left_press = nullptr;
  return {};
}

void Win32Input::stop() { impl_->loops.stop(); }

std::optional<Point> Win32Input::cursor_position() {
  POINT p;
  if (!GetCursorPos(&p)) return std::nullopt;
  return Point{p.x, p.y};
}

std::optional<Rect> Win32Input::main_window_rect() {
  uint64_t id = impl_->main_window.load();
  // A stored handle wins; the source is asked only while none is stored, and its answer is not
  // kept.
  if (id == 0 && impl_->main_window_source) id = impl_->main_window_source();
  HWND w = reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
  RECT r;
  if (!w || !IsWindow(w) || !GetWindowRect(w, &r)) return std::nullopt;
  return Rect{r.left, r.top, r.right, r.bottom};
}

void Win32Input::send_ctrl_v(uint32_t marker) {
  send_keys({{VK_CONTROL, true}, {'V', true}, {'V', false}, {VK_CONTROL, false}}, marker);
}

void Win32Input::send_keys(const std::vector<std::pair<uint16_t, bool>>& keys, uint32_t marker) {
  note_own_marker(marker);
  std::vector<INPUT> inputs;
  for (auto [vk, press] : keys) inputs.push_back(key_input(vk, press, marker));
  if (!inputs.empty()) SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void Win32Input::send_ctrl_v_after(std::chrono::milliseconds delay, uint32_t marker) {
  std::lock_guard lk(impl_->later_mu);
  if (impl_->closing) return;
  impl_->later.emplace_back(std::chrono::steady_clock::now() + delay, marker);
  impl_->later_cv.notify_all();
  // When an earlier spawn failed, the worker is not joinable and this call tries again; entries
  // left in the queue go out then.
  if (impl_->worker.joinable()) return;
  // The new thread blocks on later_mu until this call returns, so `worker` is assigned before the
  // loop starts.
  auto started = spawn_thread("delayed_paste", [this] {
    std::unique_lock wait_lk(impl_->later_mu);
    while (!impl_->closing) {
      if (impl_->later.empty()) {
        impl_->later_cv.wait(wait_lk);
        continue;
      }
      auto [at, queued_marker] = impl_->later.front();
      // True means closing, and pastes still queued are dropped. A new entry does not cut the wait
      // short: with 500 ms queued first and 100 ms right after, the second goes out just after the
      // first.
      if (impl_->later_cv.wait_until(wait_lk, at, [&] { return impl_->closing; })) break;
      impl_->later.pop_front();
      // Sent without the lock, so other threads can queue pastes meanwhile.
      wait_lk.unlock();
      send_ctrl_v(queued_marker);
      wait_lk.lock();
    }
  });
  if (started) impl_->worker = std::move(*started);
}

void Win32Input::set_main_window(uint64_t hwnd) { impl_->main_window.store(hwnd); }

void Win32Input::set_main_window_source(std::function<uint64_t()> source) {
  impl_->main_window_source = std::move(source);
}

}  // namespace vorrel::platform::win32
