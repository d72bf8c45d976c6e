// Notifications of the GTK module, through libnotify on the session bus.
#include <libnotify/notify.h>

#include <mutex>

#include "platform/x11/gtk/gtk_module.h"

namespace vorrel::platform::x11 {

namespace {

std::mutex notify_mu;  // libnotify's initialisation and sends, one at a time

class LibnotifyToasts : public Notify {
 public:
  LibnotifyToasts(std::string app_name, std::function<void(const std::string&)> on_error)
      : app_name_(std::move(app_name)), on_error_(std::move(on_error)) {}

  void show_toast(const std::string& title, const std::string& body_markup) override {
    // The mutex is shared by all instances and stays held while on_error_ runs, so a callback that
    // sends a toast on the same thread would lock it twice.
    std::lock_guard lk(notify_mu);
    // libnotify is initialised per process: the first successful name serves later instances too.
    // After a failed start the next toast tries again.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      if (on_error_) on_error_("系统通知发送失败: 无法初始化 libnotify");
      return;
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body_markup.c_str(), nullptr);
    // The new variant's floating reference is taken over by the hint, so it needs no unref here.
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(app_name_.c_str()));
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      if (on_error_) on_error_(std::string("系统通知发送失败: ") + (err ? err->message : "未知错误"));
      if (err) g_error_free(err);
    }
    // Drops only this process's object; a toast already sent stays with the notification server.
    g_object_unref(G_OBJECT(n));
  }

 private:
  std::string app_name_;
  std::function<void(const std::string&)> on_error_;
};

}  // namespace

std::unique_ptr<Notify> make_gtk_notify(std::string app_name, std::function<void(const std::string&)> on_error) {
  return std::make_unique<LibnotifyToasts>(std::move(app_name), std::move(on_error));
}

}  // namespace vorrel::platform::x11
