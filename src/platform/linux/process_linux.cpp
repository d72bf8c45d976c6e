#include "platform/linux/process_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/paths.h"

extern char** environ;

namespace vorrel::platform {

namespace {

Error launch_error(std::string cause) { return Error::with_cause(std::string(PROCESS_START_FAILED), std::move(cause)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
  return {};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Blocks SIGPIPE on the calling thread while it writes to a pipe, so a child that
// stopped reading gives EPIPE instead of ending this process; a SIGPIPE raised
// meanwhile is taken off again. The process-wide disposition stays untouched.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_set_{}, old_{};
  bool was_pending_ = false, raised_ = false;
};

class LinuxChild : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int in, int out, int err, int wake_r, int wake_w, bool leave_running)
      : pid_(pid), in_(in), out_(out), err_(err), wake_r_(wake_r), wake_w_(wake_w), leave_running_(leave_running) {}

  ~LinuxChild() override {
    bool ended;
    {
      std::lock_guard lk(mu_);
      ended = status_.has_value();
      // A program left running is reaped when it has ended already, else let go.
      if (leave_running_) {
        reap_locked();
        ended = true;
      }
    }
    if (!ended) {
      kill();
      wait();
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(wake_r_);
    close_fd(wake_w_);
  }

  Result<void> write_stdin(std::string_view bytes) override {
    if (in_ < 0) return fail("子进程的标准输入已关闭");
    SigpipeBlock block;
    while (!bytes.empty()) {
      if (stopped_) return fail(std::string(PROCESS_STOPPED));
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p[2] = {{in_, POLLOUT, 0}, {wake_r_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return fail(errno_error("写入子进程输入失败", errno));
        continue;
      }
      int e = n < 0 ? errno : EIO;
      if (e == EPIPE) block.raised();
      return fail(errno_error("写入子进程输入失败", e));
    }
    return {};
  }

  void close_stdin() override { close_fd(in_); }

  Result<size_t> read_stdout(char* buf, size_t n) override { return read_from(out_, buf, n); }
  Result<size_t> read_stderr(char* buf, size_t n) override { return read_from(err_, buf, n); }

  std::optional<ExitStatus> try_wait() override {
    std::lock_guard lk(mu_);
    reap_locked();
    return status_;
  }

  ExitStatus wait() override {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (reap_locked()) return *status_;
      }
      // Waits without reaping, so that a kill under the lock never meets a pid that
      // was already freed and handed to another process; the reap is done above.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR) {
        std::lock_guard lk(mu_);
        if (!reap_locked()) status_ = ExitStatus{};  // reaped by someone else: unknown
        return *status_;
      }
    }
  }

  std::optional<ExitStatus> wait(const std::stop_token& stop) override {
    if (!stop.stop_possible()) return wait();
    int process_fd = -1;
    {
      std::lock_guard lk(mu_);
      if (reap_locked()) return status_;
      // Opened while no reap can run, so that the id is still this child's.
      process_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::optional<ExitStatus> out;
    {
      std::stop_callback on_stop(stop, [stop_fd] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(stop_fd, &one, sizeof one);
      });
      for (;;) {
        {
          std::lock_guard lk(mu_);
          if (reap_locked()) {
            out = status_;
            break;
          }
        }
        if (stop.stop_requested()) break;
        pollfd p[2] = {{process_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (process_fd < 0 || stop_fd < 0 || (::poll(p, 2, -1) < 0 && errno != EINTR)) {
          // No process descriptor (an older kernel) or no event: a look now and then.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }
    if (process_fd >= 0) ::close(process_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    return out;
  }

  void kill() override {
    {
      std::lock_guard lk(mu_);
      if (killed_) return;
      killed_ = true;
      // Before the signal: a read or write woken by the child's death must see it.
      stopped_ = true;
      // The whole group, also after the leader was reaped: a group id is not handed
      // out again while any member of the group lives.
      ::kill(-pid_, SIGKILL);
    }
    char b = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_w_, &b, 1);
  }

 private:
  // Collects the exit status if the process has ended; true when it is known.
  bool reap_locked() {
    if (status_) return true;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_) {
      status_ = decode_status(status);
    } else if (r < 0) {
      status_ = ExitStatus{};  // not our child any more (reaped elsewhere): unknown
    }
    return status_.has_value();
  }

  Result<size_t> read_from(int fd, char* buf, size_t n) {
    if (fd < 0) return size_t{0};
    bool last_look = false;
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(errno_error("读取子进程输出失败", errno));
      // Stopped: the process has ended or is being killed, and what it wrote before is
      // in the pipe. The pipe was empty when read above, but the process may have
      // written its last words and ended since: one more read takes them.
      if (stopped_) {
        if (last_look) return size_t{0};
        last_look = true;
        continue;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return fail(errno_error("读取子进程输出失败", errno));
    }
  }

  const pid_t pid_;
  int in_, out_, err_;
  int wake_r_, wake_w_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // the exit status, and the kill against the reap
  std::optional<ExitStatus> status_;
  bool killed_ = false;
  const bool leave_running_;
};

// Pipe ends of one stream: ours (non-blocking, close-on-exec) and the child's.
struct StreamPipe {
  int ours = -1, theirs = -1;
  ~StreamPipe() {
    close_fd(ours);
    close_fd(theirs);
  }
};

Result<void> open_stream(Stdio how, bool child_reads, StreamPipe& p) {
  if (how == Stdio::Null) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(launch_error(errno_text(errno)));
  p.ours = child_reads ? fds[1] : fds[0];
  p.theirs = child_reads ? fds[0] : fds[1];
  if (!set_nonblocking(p.ours)) return fail(launch_error(errno_text(errno)));
  return {};
}

void add_stream(posix_spawn_file_actions_t& fa, const StreamPipe& p, int target, bool child_reads) {
  if (p.theirs >= 0) {
    posix_spawn_file_actions_adddup2(&fa, p.theirs, target);
  } else {
    posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
  }
}

std::map<std::string, std::string> child_environment(const ProcessLaunch& launch) {
  std::map<std::string, std::string> env;
  if (!launch.clean_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& name : launch.remove_env) env.erase(name);
  for (const auto& [name, value] : launch.set_env) env[name] = value;
  return env;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> LinuxProcesses::spawn(const ProcessLaunch& launch) {
  if (auto ok = check_launch(launch); !ok) return fail(ok.error());
  auto env = child_environment(launch);

  const std::string& program = launch.argv[0];
  std::string path;
  if (program.find('/') != std::string::npos) {
    // Relative to our folder, not the child's: the file actions change folder first.
    std::error_code ec;
    path = std::filesystem::absolute(program, ec).string();
    if (ec) path = program;
  } else {
    // Relative and empty entries are skipped: the working folder (often one a model
    // writes to) must not decide which program runs.
    auto it = env.find("PATH");
    auto found = it != env.end() ? search_programs_on(program, it->second) : search_path_programs(program);
    if (found.empty()) return fail(Error(std::string(PROCESS_START_FAILED), {program, "找不到该程序"}));
    path = found.front().string();
  }

  StreamPipe in, out, err;
  for (auto ok :
       {open_stream(launch.in, true, in), open_stream(launch.out, false, out), open_stream(launch.err, false, err)}) {
    if (!ok) return fail(ok.error());
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(launch_error(errno_text(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  add_stream(fa, in, 0, true);
  add_stream(fa, out, 1, false);
  add_stream(fa, err, 2, false);
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.cwd.c_str());
  // Nothing else of ours reaches the child, also descriptors a library opened
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_entries;
  env_entries.reserve(env.size());
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = launch.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_fd(wake[0]);
    close_fd(wake[1]);
    Error e(std::string(PROCESS_START_FAILED), {program, errno_text(rc)});
    if (!launch.cwd.empty() && rc == ENOENT && !std::filesystem::is_directory(launch.cwd)) {
      e.causes = {launch.cwd.string(), "工作目录不存在"};
    }
    return fail(std::move(e));
  }
  close_fd(in.theirs);
  close_fd(out.theirs);
  close_fd(err.theirs);
  auto child = std::make_unique<LinuxChild>(pid, in.ours, out.ours, err.ours, wake[0], wake[1], launch.leave_running);
  in.ours = out.ours = err.ours = -1;
  return std::unique_ptr<ChildProcess>(std::move(child));
}

std::vector<std::string> LinuxProcesses::shell_command(const std::string& command) {
  return {"/bin/sh", "-c", command};
}

std::optional<std::filesystem::path> LinuxProcesses::find_program(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (!is_executable_file(name)) return std::nullopt;
    std::error_code ec;
    auto abs = std::filesystem::absolute(name, ec);
    return ec ? std::filesystem::path(name) : abs;
  }
  auto found = search_path_programs(name);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace vorrel::platform
