#pragma once
#include <string>

namespace vorrel::platform {

// Desktop notifications (toasts). Failures are ignored.
struct Notify {
  virtual ~Notify() = default;
  virtual void show_toast(const std::string& title, const std::string& body) = 0;
};

}  // namespace vorrel::platform
