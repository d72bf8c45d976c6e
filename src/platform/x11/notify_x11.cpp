/*
 * Forwards each toast to a notifier made by the GTK module, which is created under the mutex on
 * first use and then kept. A failed module load stores nothing, so the next toast tries again.
 */
#include "platform/x11/notify_x11.h"

#include "platform/x11/gtk_loader_x11.h"

namespace vorrel::platform::x11 {

LibnotifyNotify::LibnotifyNotify(std::string app_name, std::function<void(const std::string&)> on_error)
    : app_name_(std::move(app_name)), on_error_(std::move(on_error)) {}

LibnotifyNotify::~LibnotifyNotify() = default;

void LibnotifyNotify::show_toast(const std::string& title, const std::string& body_markup) {
  Notify* real = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!real_) {
      auto module = gtk_module();
      if (!module) {
        if (on_error_) on_error_("系统通知发送失败: " + module.error().full_text());
        return;
      }
      real_ = (*module)->make_notify(app_name_, on_error_);
    }
    // Nothing here resets `real_`, so the pointer stays valid after the lock is released.
    real = real_.get();
  }
  real->show_toast(title, body_markup);
}

}  // namespace vorrel::platform::x11
