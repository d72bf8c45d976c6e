/*
 * Passes each failure text along two ways, to a thread that shows desktop notifications and to the
 * window's message channel, with one mutex over both. Texts pile up in a list until a window is
 * attached.
 */
#include "app/shell/startup_notices.h"

#include "app/threads/notify.h"
#include "base/log.h"

namespace vorrel {

FailureNotices::FailureNotices(platform::Notify* notify) {
  if (!notify) return;
  auto [tx, rx] = make_channel<Notice>();
  auto started = spawn_thread("failure_notices", [rx = std::move(rx), notify]() mutable {
    while (auto n = rx.recv()) show_toast(*notify, n->title, n->text);
  });
  if (!started) {
    // Then the failures are only logged, as before there was a desktop to tell.
    log_error("无法启动线程 failure_notices: " + started.error().full_text());
    return;
  }
  to_desktop_.emplace(std::move(tx));
  sender_ = std::move(*started);
}

FailureNotices::~FailureNotices() {
  {
    std::lock_guard lock(mu_);
    // Closing the channel ends the thread's receive loop; without it the join below would wait
    // forever.
    to_desktop_.reset();
  }
  sender_.join();
}

void FailureNotices::report(const std::string& title, const std::string& text) {
  std::lock_guard lock(mu_);
  if (to_desktop_) to_desktop_->send(Notice{title, text});
  if (ui_) {
    ui_->send(ui_message::Toast{text});
    if (gui_) gui_->request_repaint();
  } else {
    held_.push_back(text);
  }
}

void FailureNotices::attach_window(UiSender ui, std::shared_ptr<GuiContext> gui) {
  std::lock_guard lock(mu_);
  ui_.emplace(std::move(ui));
  gui_ = std::move(gui);
  // Sent under the lock, so a report from another thread cannot get ahead of the held texts.
  for (std::string& text : held_) ui_->send(ui_message::Toast{std::move(text)});
  held_.clear();
  if (gui_) gui_->request_repaint();
}

}  // namespace vorrel
