#pragma once
// Shared pieces of the agent tests: a workspace with a granted folder and a folder
// outside both, and a tool context whose permission requests a test answers.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ai/agent/tools.h"
#include "ai/session/events.h"
#include "base/channel.h"
#include "support/temp_dir.h"

namespace vorrel::test {

struct AgentFolders {
  TempDir tmp;
  std::filesystem::path ws, granted, outside;
  AgentFolders() {
    auto base = std::filesystem::canonical(tmp.path());
    ws = base / "ws";
    granted = base / "granted";
    outside = base / "outside";
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(granted);
    std::filesystem::create_directories(outside);
  }
};

// The next event of a kind, skipping others; none when nothing came in time.
template <class E>
std::optional<E> next_event_of(Receiver<SessionEvent>& rx,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto ev = rx.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!ev) {
      if (rx.senders_gone()) return std::nullopt;
      continue;
    }
    if (auto* e = std::get_if<E>(&*ev)) return *e;
  }
}

inline nlohmann::json allow_reply() { return {{"behavior", "allow"}}; }
inline nlohmann::json deny_reply(const std::string& message = "用户拒绝") {
  return {{"behavior", "deny"}, {"message", message}};
}

}  // namespace vorrel::test
