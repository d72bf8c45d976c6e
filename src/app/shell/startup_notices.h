#pragma once
// Failures the user must learn of though nobody reads debug.log (a program started
// from autostart or the menu has no terminal): each one goes out as a desktop
// notification at once and as the window's toast, held until the window runs.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ui_message.h"
#include "base/channel.h"
#include "base/thread.h"
#include "platform/notify.h"

namespace vorrel {

// The title of the notification that a start-up failure sends before the program ends.
inline constexpr const char* STARTUP_FAILED_TITLE = "Vorrel 未能启动";

class FailureNotices {
 public:
  // `notify` may be null (no desktop notifications); it must outlive this object.
  // Starts the thread that sends the notifications, so that a failure reported while
  // a lock is held never waits on the notification service.
  explicit FailureNotices(platform::Notify* notify);
  // Sends what is still queued, then joins the thread.
  ~FailureNotices();
  FailureNotices(const FailureNotices&) = delete;
  FailureNotices& operator=(const FailureNotices&) = delete;

  // Any thread; never blocks. `text` is plain text (escaped for the notification).
  void report(const std::string& title, const std::string& text);
  // From now on each text also becomes the window's toast through `ui` (with a
  // repaint); the texts reported before are sent now, the last one shown. UI thread.
  void attach_window(UiSender ui, std::shared_ptr<GuiContext> gui);

 private:
  struct Notice {
    std::string title, text;
  };
  std::mutex mu_;
  std::optional<Sender<Notice>> to_desktop_;
  Thread sender_;
  std::vector<std::string> held_;
  std::optional<UiSender> ui_;
  std::shared_ptr<GuiContext> gui_;
};

}  // namespace vorrel
