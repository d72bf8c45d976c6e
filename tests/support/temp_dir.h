#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorrel::test {

// A fresh folder under the system temp dir, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points VORREL_DATA_DIR and HOME at fresh folders for the life of the object (with
// XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME unset, so the data, the key file
// and the fonts' cache all land under that HOME) and restores the old values
// afterwards; nothing touches the user's real files.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;
  const std::filesystem::path& path() const { return data_; }
  const std::filesystem::path& home() const { return home_; }
  // The folder holding both, removed with them.
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  TempDir root_;
  std::filesystem::path data_, home_;
  std::vector<Saved> saved_;
};

// Helpers for files in tests.
std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);

}  // namespace vorrel::test
