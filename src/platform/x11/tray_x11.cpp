#include "platform/x11/tray_x11.h"

#include <condition_variable>
#include <mutex>

#include "platform/x11/gtk_loader_x11.h"

namespace vorrel::platform::x11 {

namespace {

// Stands in for the GTK module's tray until create() has loaded it. Wakes that come
// before (from any thread) are kept for the first wait.
class LoadingTray : public Tray {
 public:
  Result<void> create(const TrayIcon& icon, const std::string& tooltip, const std::vector<TrayMenuItem>& menu,
                      std::function<void(const std::string& id)> on_menu) override {
    if (!real_) {
      auto module = gtk_module();
      if (!module) return fail(module.error());
      auto tray = (*module)->make_tray(&run_toolkit_start);
      std::lock_guard lk(mu_);
      real_ = std::move(tray);
      if (woken_) real_->wake();
      woken_ = false;
    }
    return real_->create(icon, tooltip, menu, std::move(on_menu));
  }

  void pump() override {
    if (real_) real_->pump();
  }

  void wait(std::optional<std::chrono::milliseconds> timeout) override {
    if (real_) return real_->wait(timeout);
    std::unique_lock lk(mu_);
    auto woken = [&] { return woken_ || real_; };
    if (timeout) {
      cv_.wait_for(lk, *timeout, woken);
    } else {
      cv_.wait(lk, woken);
    }
    woken_ = false;
  }

  void wake() override {
    std::lock_guard lk(mu_);
    if (real_) return real_->wake();
    woken_ = true;
    cv_.notify_all();
  }

  Result<void> set_icon(const TrayIcon& icon) override {
    if (!real_) return fail("托盘图标未创建");
    return real_->set_icon(icon);
  }

  Result<void> set_menu_text(const std::string& id, const std::string& text) override {
    if (!real_) return fail("没有这个菜单项: " + id);
    return real_->set_menu_text(id, text);
  }

 private:
  // Set once, by the owner's create(); other threads read it under the lock.
  std::unique_ptr<Tray> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<Tray> make_x11_tray() { return std::make_unique<LoadingTray>(); }

}  // namespace vorrel::platform::x11
