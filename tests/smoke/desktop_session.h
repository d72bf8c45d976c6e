#pragma once
// A private desktop for tests that start the real program: a fresh Xvfb on a free
// display, openbox, a private D-Bus session bus with the tests' notification service,
// and looks at the screen. The environment points at them while the object lives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/support/child_process.h"

namespace vorrel::test {

struct WindowInfo {
  uint64_t id = 0;
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// RGB pixels of a screen rectangle, row by row.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // The pixels whose brightest channel differs from the background's by more than
  // `threshold` inside the rectangle.
  size_t count_differing(int x0, int y0, int x1, int y1, int threshold = 60) const;
};

class DesktopSession {
 public:
  // `notifications`: start the notification service on the bus.
  explicit DesktopSession(bool notifications = true);
  ~DesktopSession();
  bool ready() const { return ready_; }
  // What did not start, when not ready.
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

  // The top-level or framed window whose title is `title`; none when there is none.
  std::optional<WindowInfo> find_window(const std::string& title);
  // The window that has the keyboard focus (the client window, not its frame).
  uint64_t focus_window();
  Screenshot capture(int x, int y, int width, int height);
  // The notification lines received so far.
  std::vector<std::string> notifications();

 private:
  bool ready_ = false;
  std::string display_, old_display_, old_bus_, error_;
  std::unique_ptr<ChildProcess> xvfb_, wm_, bus_, notifyd_;
};

// Writes the screenshot as a PNG (for looking at it).
bool save_png(const Screenshot& shot, const std::filesystem::path& file);

// Starts `binary` with the current environment; its standard output collected.
std::unique_ptr<ChildProcess> start_program(const std::string& binary);

}  // namespace vorrel::test
