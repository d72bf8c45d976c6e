#pragma once
// The message loops of the desktop services (clipboard changes, hooks): each runs on
// the thread that called it, and stop() from any thread ends every running and later
// one. Internal to the backend.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vorrel::platform::win32 {

class LoopStopper {
 public:
  // On the loop's thread, before its loop: gives its message queue (so that a stop
  // posted now is not lost) and tells whether it may run.
  bool enter() {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    threads_.push_back(GetCurrentThreadId());
    return true;
  }
  // On the loop's thread, once its loop has ended.
  void leave() {
    std::lock_guard lk(mu_);
    std::erase(threads_, GetCurrentThreadId());
  }
  // Any thread.
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (DWORD t : threads_) PostThreadMessageW(t, WM_QUIT, 0, 0);
  }
  bool stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<DWORD> threads_;
};

// Runs the calling thread's message loop until WM_QUIT.
inline void pump_messages() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace vorrel::platform::win32
