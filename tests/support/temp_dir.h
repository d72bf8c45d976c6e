#pragma once
#include <filesystem>
#include <string>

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
// XDG_DATA_HOME and XDG_CONFIG_HOME unset) and restores the old values afterwards;
// nothing touches the user's real files.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  const std::filesystem::path& path() const { return data_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  TempDir root_;
  std::filesystem::path data_, home_;
  std::string old_data_, old_home_, old_xdg_, old_xdg_config_;
  bool had_data_ = false, had_home_ = false, had_xdg_ = false, had_xdg_config_ = false;
};

// Helpers for files in tests.
std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);

}  // namespace vorrel::test
