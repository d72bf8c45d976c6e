#pragma once
// One running instance on Windows: a named mutex, and the running copy's window
// found by its title and brought to the front.
#include "platform/instance.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

// The mutex the program holds, machine-wide ("Global\" namespace), never released.
inline constexpr const char* SINGLE_INSTANCE_MUTEX = "Global\\Vorrel_SingleInstance";

class Win32Instance : public Instance {
 public:
  // `name` is the program's own lock name ("vorrel") and maps to the one mutex every
  // copy of the program takes; another name (tests) is a mutex of its own under the
  // same namespace. `fallback_dir` is not needed: the system keeps the mutex.
  Result<bool> acquire(const std::string& name, const std::filesystem::path& fallback_dir) override;
  bool show_existing_window(const std::string& title) override;

 private:
  Handle mutex_;
};

}  // namespace vorrel::platform::win32
