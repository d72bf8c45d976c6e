#include "support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vorrel::test {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("vorrel-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create temp dir");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
void save_env(const char* name, std::string& old, bool& had) {
  if (const char* v = std::getenv(name)) {
    old = v;
    had = true;
  }
}
void restore_env(const char* name, const std::string& old, bool had) {
  if (had)
    setenv(name, old.c_str(), 1);
  else
    unsetenv(name);
}
}  // namespace

TempDataDir::TempDataDir() {
  data_ = root_.path() / "data";
  home_ = root_.path() / "home";
  std::filesystem::create_directories(data_);
  std::filesystem::create_directories(home_);
  save_env("VORREL_DATA_DIR", old_data_, had_data_);
  save_env("HOME", old_home_, had_home_);
  save_env("XDG_DATA_HOME", old_xdg_, had_xdg_);
  save_env("XDG_CONFIG_HOME", old_xdg_config_, had_xdg_config_);
  setenv("VORREL_DATA_DIR", data_.c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
}

TempDataDir::~TempDataDir() {
  restore_env("VORREL_DATA_DIR", old_data_, had_data_);
  restore_env("HOME", old_home_, had_home_);
  restore_env("XDG_DATA_HOME", old_xdg_, had_xdg_);
  restore_env("XDG_CONFIG_HOME", old_xdg_config_, had_xdg_config_);
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace vorrel::test
