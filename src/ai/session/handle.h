#pragma once
// The App's hold on a live session, and what dropping it does.
#include <memory>
#include <string>
#include <utility>
#include <variant>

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

// The App's hold on one live session, at most one per entry.
using SessionHandle = std::variant<session_handle::ClaudeCode, session_handle::Agent>;

// The user's next message, into a session of either kind; a session that has ended
// drops it.
inline void send_user_turn(const SessionHandle& handle, std::string text) {
  std::visit([&](const auto& h) { h.commands.send(session_command::UserTurn{std::move(text)}); }, handle);
}

// Stops the current turn: an agent's cancel flag ends whatever its turn waits for,
// Claude Code gets an interrupt request.
inline void interrupt_session(const SessionHandle& handle) {
  if (const auto* agent = std::get_if<session_handle::Agent>(&handle)) {
    if (agent->cancel) agent->cancel->set();
  } else {
    std::get<session_handle::ClaudeCode>(handle).commands.send(session_command::Interrupt{});
  }
}

// The answer to a Claude Code permission or question request.
inline void send_permission_reply(const session_handle::ClaudeCode& handle, std::string request_id,
                                  nlohmann::json reply) {
  handle.commands.send(session_command::Reply{std::move(request_id), std::move(reply)});
}

}  // namespace vorrel
