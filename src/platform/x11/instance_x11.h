#pragma once
// One instance per user: an exclusive flock on a lock file in the user's runtime
// folder, and the running instance's window found by its title with XQueryTree (a
// hidden window is not in _NET_CLIENT_LIST).
#include <memory>

#include "platform/instance.h"

namespace vorrel::platform::x11 {

class X11Instance : public Instance {
 public:
  X11Instance() = default;
  ~X11Instance() override;
  Result<bool> acquire(const std::string& name, const std::filesystem::path& fallback_dir) override;
  bool show_existing_window(const std::string& title) override;

 private:
  int fd_ = -1;
};

// The folder for per-user locks: $XDG_RUNTIME_DIR when it is an absolute path to a
// folder, else `fallback_dir`.
std::filesystem::path lock_folder(const std::filesystem::path& fallback_dir);

}  // namespace vorrel::platform::x11
