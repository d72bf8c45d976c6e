#pragma once
// Links, files and folders handed to the freedesktop desktop: xdg-open, and the file
// manager's org.freedesktop.FileManager1.ShowItems over D-Bus (gdbus). Every child is
// started by the process layer from an argument vector, never through a shell, and is
// waited for on a thread of its own.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/shell.h"

namespace vorrel::platform::x11 {

struct LinuxShell : Shell {
  // `processes` must outlive the shell.
  explicit LinuxShell(Processes& processes) : processes_(&processes), fallbacks_(std::make_shared<Fallbacks>()) {}
  // Waits for the fallbacks still to decide, which start children with `processes`.
  ~LinuxShell() override;
  Result<void> open(const std::string& url_or_path) override;
  // Asks the file manager to show the file selected; when no file manager answers,
  // opens the file's folder.
  Result<void> reveal(const std::filesystem::path& file) override;

 private:
  struct Fallbacks {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
  };
  Processes* processes_;
  std::shared_ptr<Fallbacks> fallbacks_;
};

// "file://" and the absolute path, every byte but unreserved ones and "/" percent-
// encoded (so the URI cannot end the quoted literal it is put in).
std::string file_uri(const std::filesystem::path& path);

// Starts the program with its standard streams on the null device and waits for it on
// a work thread of the program, which then calls `on_exit` with whether it succeeded,
// or with none when the program quits first (the child is then left running).
Result<void> start_detached(Processes& processes, std::vector<std::string> argv,
                            std::function<void(std::optional<bool>)> on_exit = {});

// The waiter's body.
void wait_for_program(std::shared_ptr<ChildProcess> child, std::function<void(std::optional<bool>)> on_exit,
                      std::stop_token stop);

}  // namespace vorrel::platform::x11
