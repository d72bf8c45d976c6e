#include "platform/x11/shell_x11.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/text.h"
#include "base/thread.h"

extern char** environ;

namespace vorrel::platform::x11 {

std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return "file://" + percent_encode((ec ? path : abs).string(), "/");
}

Result<void> spawn_and_reap(const std::vector<std::string>& argv, std::function<void(int)> on_exit) {
  if (argv.empty()) return fail("没有要启动的程序");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error("启动 " + argv[0] + " 失败", {std::strerror(rc)}));
  auto reaped = spawn_detached("reap " + argv[0], [pid, on_exit = std::move(on_exit)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (on_exit) on_exit(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  });
  if (!reaped) return std::unexpected(reaped.error());
  return {};
}

Result<void> LinuxShell::open(const std::string& url_or_path) { return spawn_and_reap({"xdg-open", url_or_path}); }

Result<void> LinuxShell::reveal(const std::filesystem::path& file) {
  const std::string items = "['" + file_uri(file) + "']";
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  return spawn_and_reap(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
       "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", items, ""},
      [folder](int status) {
        if (status != 0) (void)spawn_and_reap({"xdg-open", folder.string()});
      });
}

}  // namespace vorrel::platform::x11
