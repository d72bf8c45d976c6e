#pragma once
// Links, files and folders handed to the freedesktop desktop: xdg-open, and the file
// manager's org.freedesktop.FileManager1.ShowItems over D-Bus (gdbus). Every child
// starts from an argument vector, never through a shell, in a process group of its
// own, and is reaped by a thread of its own.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace vorrel::platform::x11 {

struct LinuxShell : Shell {
  Result<void> open(const std::string& url_or_path) override;
  // Asks the file manager to show the file selected; when no file manager answers,
  // opens the file's folder.
  Result<void> reveal(const std::filesystem::path& file) override;
};

// "file://" and the absolute path, every byte but unreserved ones and "/" percent-
// encoded (so the URI cannot end the quoted literal it is put in).
std::string file_uri(const std::filesystem::path& path);

// Starts argv[0] (searched on PATH) with the arguments; standard streams on /dev/null.
// The child is reaped on a detached thread, which then calls `on_exit` with its exit
// status (-1 when it did not exit normally).
Result<void> spawn_and_reap(const std::vector<std::string>& argv, std::function<void(int)> on_exit = {});

}  // namespace vorrel::platform::x11
