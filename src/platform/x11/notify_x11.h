#pragma once
// Desktop notifications through libnotify on the session bus (in the GTK module,
// loaded by the first notification).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/notify.h"

namespace vorrel::platform::x11 {

class LibnotifyNotify : public Notify {
 public:
  // `app_name` names the sender; `on_error` gets the text of each failure.
  LibnotifyNotify(std::string app_name, std::function<void(const std::string&)> on_error);
  ~LibnotifyNotify() override;
  void show_toast(const std::string& title, const std::string& body_markup) override;

 private:
  std::string app_name_;
  std::function<void(const std::string&)> on_error_;
  std::mutex mu_;
  std::unique_ptr<Notify> real_;
};

}  // namespace vorrel::platform::x11
