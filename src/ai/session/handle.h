#pragma once
// The App's hold on a live Claude Code session, and what dropping it does.
#include <memory>
#include <utility>

#include "ai/session/events.h"
#include "base/channel.h"
#include "platform/process.h"

namespace vorrel {

// The Claude Code child of a live session, shared by its handle (to stop it) and its
// output reader (to collect the exit status). The process object allows a kill and a
// wait from different threads at once, so neither side holds a lock around them: a
// stop never waits for a reader that waits for the process.
struct SessionChild {
  explicit SessionChild(std::unique_ptr<platform::ChildProcess> p) : process(std::move(p)) {}
  const std::unique_ptr<platform::ChildProcess> process;
};

// Ends the session's process and every process in its group; failures are ignored.
inline void kill_session_process(const std::shared_ptr<SessionChild>& child) {
  if (child && child->process) child->process->kill();
}

namespace session_handle {
// Dropping it ends the process first, then closes the command channel (which ends
// the session's input writer).
struct ClaudeCode {
  Sender<SessionCommand> commands;
  std::shared_ptr<SessionChild> child;

  ClaudeCode(Sender<SessionCommand> c, std::shared_ptr<SessionChild> ch)
      : commands(std::move(c)), child(std::move(ch)) {}
  ClaudeCode(ClaudeCode&&) noexcept = default;
  ClaudeCode& operator=(ClaudeCode&& other) noexcept {
    if (this != &other) {
      release();
      commands = std::move(other.commands);
      child = std::move(other.child);
    }
    return *this;
  }
  ClaudeCode(const ClaudeCode&) = delete;
  ClaudeCode& operator=(const ClaudeCode&) = delete;
  ~ClaudeCode() { release(); }

 private:
  void release() {
    kill_session_process(child);
    child.reset();
    commands = Sender<SessionCommand>();
  }
};
}  // namespace session_handle

}  // namespace vorrel
