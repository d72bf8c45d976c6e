#pragma once
// Helpers of the command-line tests: the fake peer scripts, and checks on real
// processes by id.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "ai/session/events.h"
#include "base/channel.h"
#include "support/eventually.h"

namespace vorrel::test {

inline std::string fake_peer(const std::string& name) {
  return (std::filesystem::path(VORREL_FAKE_PEERS_DIR) / name).string();
}

// The number a fake peer wrote into the file, waiting for it to appear.
inline int read_pid_file(const std::filesystem::path& p, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  int pid = 0;
  vorrel::test::eventually(
      [&] {
        std::ifstream in(p);
        return in >> pid && pid > 0;
      },
      timeout);
  return pid > 0 ? pid : 0;
}

// True once the process is gone (or only a zombie left for its parent to reap).
inline bool process_gone(int pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  if (pid <= 0) return false;
  return vorrel::test::eventually(
      [&] {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_s, comm, state;
        return static_cast<bool>(stat >> pid_s >> comm >> state) && state == "Z";
      },
      timeout);
}

// The next event, waiting up to a generous bound (the machine may be busy).
inline std::optional<SessionEvent> next_event(Receiver<SessionEvent>& rx,
                                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return rx.recv_for(timeout);
}

}  // namespace vorrel::test
