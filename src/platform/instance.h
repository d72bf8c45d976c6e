#pragma once
// One running instance per user session.
#include <string>

#include "base/error.h"

namespace vorrel::platform {

struct Instance {
  virtual ~Instance() = default;
  // True when this process now holds the instance lock (kept until exit); false when
  // another instance holds it.
  virtual Result<bool> acquire(const std::string& name) = 0;
  // Finds the running instance's window by its title and shows it in front.
  virtual bool show_existing_window(const std::string& title) = 0;
};

}  // namespace vorrel::platform
