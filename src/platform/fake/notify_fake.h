/*
 * Keeps the title and body of toasts in call order instead of displaying them; shown() copies the
 * list under the lock, so a test can examine it while other threads add more.
 */
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notify.h"

namespace vorrel::platform::fake {

// Records every toast.
struct FakeNotify : Notify {
  void show_toast(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu);
    toasts.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lk(mu);
    return toasts;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> toasts;
};

}  // namespace vorrel::platform::fake
