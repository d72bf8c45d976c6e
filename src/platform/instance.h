#pragma once
// One running instance per user.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vorrel::platform {

struct Instance {
  virtual ~Instance() = default;
  // Takes the per-user lock `name` for the rest of the process's life (kept in the
  // user's runtime folder, else in `fallback_dir`). True when this process holds it
  // now; false when another instance does; an error when the lock cannot be taken
  // for another reason. Child processes never inherit it.
  virtual Result<bool> acquire(const std::string& name, const std::filesystem::path& fallback_dir) = 0;
  // Finds the running instance's window by its title (only a window of this user's
  // running copy of this program) and shows it in front. False when none was found.
  virtual bool show_existing_window(const std::string& title) = 0;
};

}  // namespace vorrel::platform
