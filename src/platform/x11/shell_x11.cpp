/*
 * Opens addresses and shows files by launching desktop helper programs, each watched by a worker
 * that waits for its exit and hands the outcome to an optional callback. Revealing a file asks the
 * file manager over D-Bus first and opens the containing folder when that command fails. A shared
 * count of unfinished reveals holds the destructor until their callbacks are through.
 */
#include "platform/x11/shell_x11.h"

#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace vorrel::platform::x11 {

std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return "file://" + percent_encode((ec ? path : abs).string(), "/");
}

void wait_for_program(std::shared_ptr<ChildProcess> child, std::function<void(std::optional<bool>)> on_exit,
                      std::stop_token stop) {
  auto status = child->wait(stop);
  // True or false is the program's own outcome; nullopt means the wait ended without a status.
  if (on_exit) on_exit(status ? std::optional<bool>(status->success()) : std::nullopt);
}

Result<void> start_detached(Processes& processes, std::vector<std::string> argv,
                            std::function<void(std::optional<bool>)> on_exit) {
  ProcessLaunch launch;
  launch.argv = std::move(argv);
  launch.in = launch.out = launch.err = Stdio::Null;
  // What the program starts is the user's now (a browser, a file manager).
  launch.leave_running = true;
  auto child = processes.spawn(launch);
  if (!child) return std::unexpected(child.error());
  std::shared_ptr<ChildProcess> owned(std::move(*child));
  auto waiter =
      spawn_worker("wait " + launch.argv[0], [owned, on_exit = std::move(on_exit)](std::stop_token stop) mutable {
        wait_for_program(std::move(owned), std::move(on_exit), std::move(stop));
      });
  if (!waiter) return std::unexpected(waiter.error());
  return {};
}

Result<void> LinuxShell::open(const std::string& url_or_path) {
  return start_detached(*processes_, {"xdg-open", url_or_path});
}

Result<void> LinuxShell::reveal(const std::filesystem::path& file) {
  const std::string items = "['" + file_uri(file) + "']";
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "a.txt" has no parent part, so its folder is the current directory.
  if (folder.empty()) folder = ".";
  Processes* processes = processes_;
  std::shared_ptr<Fallbacks> fallbacks = fallbacks_;
  {
    // Counted before the start, because the worker may call `done` before start_detached returns.
    std::lock_guard lk(fallbacks->mu);
    ++fallbacks->pending;
  }
  // Holds its own reference to the counter, so the mutex and condition variable outlast a
  // destructor that wakes during the notify.
  auto done = [fallbacks] {
    std::lock_guard lk(fallbacks->mu);
    --fallbacks->pending;
    fallbacks->cv.notify_all();
  };
  auto started =
      start_detached(*processes_,
                     {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                      "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", items, ""},
                     [processes, folder, done](std::optional<bool> ok) {
                       // No fallback once the program quits (no answer).
                       if (ok && !*ok)
                         log_if_failed("打开文件夹失败", start_detached(*processes, {"xdg-open", folder.string()}));
                       done();
                     });
  // A failed start never runs the callback, so the count is taken back here; otherwise the
  // destructor would wait forever.
  if (!started) done();
  return started;
}

LinuxShell::~LinuxShell() {
  std::unique_lock lk(fallbacks_->mu);
  fallbacks_->cv.wait(lk, [&] { return fallbacks_->pending == 0; });
}

}  // namespace vorrel::platform::x11
