#pragma once
// Helpers of the command-line tests: the fake peers (fake_peer.cpp), and checks on
// real processes by id.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/session/events.h"
#include "base/channel.h"
#include "support/eventually.h"
#include "support/process_probe.h"

namespace vorrel::test {

// The fake peer that behaves as `name` says (a copy of the program under that name).
inline std::string fake_peer(const std::string& name) {
  return (std::filesystem::path(VORREL_FAKE_PEERS_DIR) / (name + VORREL_EXE_SUFFIX)).string();
}

// The fake peer's program that writes `out` and `err` (\n and \xHH escapes) and
// ends with `code`, as the argument vector of a run.
inline std::vector<std::string> fake_print(const std::string& out, const std::string& err, int code) {
  return {fake_peer("fake_peer"), "print", out, err, std::to_string(code)};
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
  return vorrel::test::eventually([&] { return !process_running(pid); }, timeout);
}

// The next event, waiting up to a generous bound (the machine may be busy).
inline std::optional<SessionEvent> next_event(Receiver<SessionEvent>& rx,
                                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return rx.recv_for(timeout);
}

}  // namespace vorrel::test
