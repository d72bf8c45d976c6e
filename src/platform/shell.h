#pragma once
// Opening links and files with the user's default programs.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vorrel::platform {

struct Shell {
  virtual ~Shell() = default;
  virtual Result<void> open(const std::string& url_or_path) = 0;
  // Shows the file in its folder (the folder itself when the file manager cannot select).
  virtual Result<void> reveal(const std::filesystem::path& file) = 0;
};

}  // namespace vorrel::platform
