/*
 * Starts the with-wine script as a child joined by two pipes and copies the environment it prints
 * into this process. The constructor reads NAME=value lines up to a line "ready"; a failure on the
 * way leaves ready_ false and a message in error_. Closing the script's input is what asks it to
 * stop, so end() does that first and then waits. processes() depends on none of this state but
 * prefix_, which end() keeps, so it can still be asked after the session is over.
 */
#include "wine/wine_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/eventually.h"

extern char** environ;

namespace vorrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads to end of file instead of asking for a size, since files under /proc report a size of 0. A
// file that can't be opened gives an empty string.
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the session exports that a Linux process must not take: its own HOME stays
// (each test has one), and the display is already this process's.
bool kept_out(const std::string& name) { return name == "HOME" || name == "DISPLAY"; }

}  // namespace

WineSession::WineSession(const std::string& with_wine) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children: a stray copy of the write end would hold
  // the script's input open after end() closes it. The dup2 copies on 0 and 1 don't carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = "no pipes for the Wine session";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv{with_wine, "--hold"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, with_wine.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; with out[1] still open here, read() would never report that
  // the script has ended.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (pid_ <= 0) {
    error_ = "scripts/with-wine could not be started";
    return;
  }
  // A first session makes the prefix (about 15 s); another session of the same prefix
  // may hold its lock for a while.
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  std::string got;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "the Wine session was not ready within 300 s";
      return;
    }
    pollfd p{from_child_, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check above.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(from_child_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "scripts/with-wine ended before its session was ready (see its messages above)";
      return;
    }
    got.append(buf, static_cast<size_t>(n));
    // Tested on all the text so far, because a read may stop mid-line: "A=1\nrea" and then "dy\n"
    // still matches.
    if (got.find("\nready\n") != std::string::npos || got.rfind("ready\n", 0) == 0) break;
  }
  std::istringstream lines(got);
  std::string line;
  while (std::getline(lines, line) && line != "ready") {
    // Only the first '=' splits, so "A=b=c" gives the value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "WINEPREFIX") prefix_ = value;
    if (kept_out(name)) continue;
    setenv(name.c_str(), value.c_str(), 1);
    set_names_.push_back(name);
  }
  if (prefix_.empty()) {
    error_ = "the Wine session named no prefix";
    return;
  }
  ready_ = true;
}

WineSession::~WineSession() { end(); }

// Can be called again, as the destructor does: pid and descriptors are reset to -1, and a repeated
// call returns true.
bool WineSession::end(std::chrono::milliseconds bound) {
  for (const std::string& name : set_names_) unsetenv(name.c_str());
  set_names_.clear();
  ready_ = false;
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
  bool ended = true;
  if (pid_ > 0) {
    int status = 0;
    // With WNOHANG, 0 means still running.
    ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, bound);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Closed after the script is gone, as writing to a pipe without a reader would raise SIGPIPE in
  // it.
  if (from_child_ >= 0) close(from_child_);
  from_child_ = -1;
  return ended;
}

std::vector<WineProcess> WineSession::processes() const {
  std::vector<WineProcess> out;
  if (prefix_.empty()) return out;
  const std::string marker = "WINEPREFIX=" + prefix_;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string env = read_whole(entry.path() / "environ");
    bool in_prefix = false;
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      const std::string_view var(env.data() + at, (end == std::string::npos ? env.size() : end) - at);
      // Whole variables are compared, so prefix "/a" doesn't match "/a2".
      if (var == marker) in_prefix = true;
      at = end == std::string::npos ? env.size() : end + 1;
    }
    if (!in_prefix) continue;
    std::string command = read_whole(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    while (!command.empty() && command.back() == ' ') command.pop_back();
    const std::string exe = fs::read_symlink(entry.path() / "exe", ec).filename().string();
    std::string lower = command;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Windows programs (their command line is their Windows one) and the server; the
    // scripts and Linux tools that merely carry the variable are not the session's.
    if (lower.find(".exe") == std::string::npos && exe.rfind("wineserver", 0) != 0) continue;
    out.push_back({std::stoi(name), command});
  }
  // Sorted so that two lists can be compared with ==.
  std::sort(out.begin(), out.end(), [](const WineProcess& a, const WineProcess& b) { return a.pid < b.pid; });
  return out;
}

// "/tmp/a/../b" becomes "Z:\tmp\b"; a relative path is taken from the current directory.
std::string windows_path(const fs::path& p) {
  std::string s = "Z:" + fs::absolute(p).lexically_normal().string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace vorrel::test
