#pragma once
// One Wine session on the test desktop for a whole suite (scripts/with-wine --hold):
// the project's prefix, one wineserver and a keeper program that holds Wine's desktop
// process, so that each start of a Windows program costs a fraction of a second. The
// environment of this process points at the session while it is up, so that Windows
// programs started meanwhile join it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vorrel::test {

// A process of the session's prefix: its Unix id and its command line (a Windows
// program shows its Windows path there, e.g. "C:\windows\system32\explorer.exe").
struct WineProcess {
  int pid = 0;
  std::string command;
  bool operator==(const WineProcess&) const = default;
};

class WineSession {
 public:
  // Starts the session on this process's DISPLAY and waits until it is ready (a new
  // prefix takes about 15 s).
  explicit WineSession(const std::string& with_wine);
  ~WineSession();
  WineSession(const WineSession&) = delete;
  WineSession& operator=(const WineSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& prefix() const { return prefix_; }
  // Ends the session: the keeper and the wineserver are stopped. False when the
  // script did not end within `bound`.
  bool end(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Every process that runs in the session's prefix now (the wineserver among them).
  std::vector<WineProcess> processes() const;

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  bool ready_ = false;
  std::string error_, prefix_;
  std::vector<std::string> set_names_;
};

// A Linux path as Wine's programs name it (Z: is the root of the Linux files).
std::string windows_path(const std::filesystem::path& p);

}  // namespace vorrel::test
