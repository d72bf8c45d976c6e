/*
 * Runs a command with its input fed through a pipe and its output collected on request. The
 * constructor starts the child and the writing; poll_output and wait then drain the same
 * descriptor into output_, and whichever meets the end closes it and sets out_fd_ to -1. Once wait
 * or stop has reaped the child, reaped_ keeps signal and stop away from a process id that the
 * system may have given to another process.
 */
#include "platform/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace vorrel::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& input, bool capture) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // The child keeps only the copies made by dup2, which lose the close-on-exec flag. If it
  // inherited in[1] as well, it would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (capture && pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // A failed start leaves -1, which started() reports and which makes wait, signal and stop do
  // nothing.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (capture) {
    // While we held this write end ourselves, reading would never reach end of file.
    close(out[1]);
    out_fd_ = out[0];
  }
  pid_ = pid;
  // The child reads its input while we write; the pipe holds only 64 KiB.
  std::thread writer([fd = in[1], data = input] {
    size_t done = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  // With capture the caller must be free to read while input is still being written, or both pipes
  // could fill and block both sides. The thread has its own copy of the input, so it may outlive
  // this call. Without capture the output goes to /dev/null and joining is enough.
  if (capture) {
    writer.detach();
  } else {
    writer.join();
  }
}

ChildProcess::~ChildProcess() {
  stop();
  if (out_fd_ >= 0) close(out_fd_);
}

const std::string& ChildProcess::poll_output() {
  if (out_fd_ < 0) return output_;
  char buf[65536];
  for (;;) {
    pollfd p{out_fd_, POLLIN, 0};
    // A zero time-out only asks what is ready now; a closed pipe counts as ready, and the read
    // then returns 0.
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      break;
    }
    output_.append(buf, static_cast<size_t>(n));
  }
  return output_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  // Output is drained before the exit is awaited, since a child blocked on a full pipe would never
  // exit. On a time-out, what was read stays in output_.
  while (out_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      break;
    }
    output_.append(buf, static_cast<size_t>(n));
  }
  std::optional<int> code;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  eventually(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          reaped_ = true;
          // Death by a signal is told as shells do: SIGKILL, 9, gives 137, while exit 3 gives 3.
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return r != 0;  // reaped, or no such child
      },
      std::max(left, std::chrono::milliseconds(0)));
  return code;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

void ChildProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::optional<std::string> run_output(std::vector<std::string> argv, const std::string& input,
                                      std::chrono::milliseconds timeout) {
  ChildProcess p(std::move(argv), input, true);
  auto rc = p.wait(timeout);
  // After a time-out the child still runs; the destructor of p kills and reaps it.
  if (!rc || *rc != 0) return std::nullopt;
  return p.output();
}

}  // namespace vorrel::test
