#pragma once
// The other X clients of the desktop tests: xclip as a foreign clipboard owner and
// reader, xdotool for the pointer and keys, and our key recorder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/support/child_process.h"

namespace vorrel::test {

// Starts xclip owning the clipboard with `data` as `target` and waits until it does
// (`clip` observes the changes); the clipboard is xclip's until the process is stopped.
std::unique_ptr<ChildProcess> xclip_set(platform::Clipboard& clip, const std::string& target, const std::string& data);

// What the clipboard's owner gives xclip for `target`; none when it gives nothing.
std::optional<std::string> xclip_get(const std::string& target);

// Runs xdotool with `args`; true when it succeeded.
bool xdotool(std::vector<std::string> args);

// Our recording client: a 200 x 200 window at (100, 100) with the keyboard focus,
// reporting "press|release <keysym> <state>" and "button <n>" lines.
class KeyRecorder {
 public:
  KeyRecorder();
  bool ready() const { return ready_ && window_ != 0; }
  uint64_t window() const { return window_; }
  // The event lines so far.
  std::vector<std::string> lines();
  bool wait_lines(size_t n);

 private:
  ChildProcess proc_;
  bool ready_ = false;
  uint64_t window_ = 0;
};

}  // namespace vorrel::test
