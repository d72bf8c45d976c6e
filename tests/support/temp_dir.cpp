/*
 * Gives tests throwaway folders and a redirected environment, both undone by destructors, plus
 * whole-file binary reads and writes. The environment belongs to the whole process, so TempDataDir
 * objects must end in reverse order of creation to restore the right values.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vorrel::test {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("vorrel-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    // False when the name already exists, so a folder is never shared; another name is tried, up
    // to 100 times.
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

TempDataDir::TempDataDir() {
  data_ = root_.path() / "data";
  home_ = root_.path() / "home";
  std::filesystem::create_directories(data_);
  std::filesystem::create_directories(home_);
  const std::pair<const char*, const std::filesystem::path*> set[] = {
      {"VORREL_DATA_DIR", &data_}, {"HOME", &home_}, {"XDG_DATA_HOME", nullptr}, {"XDG_CONFIG_HOME", nullptr},
      {"XDG_CACHE_HOME", nullptr},
  };
  for (const auto& [name, value] : set) {
    const char* old = std::getenv(name);
    // Copied before the change below, which may invalidate the pointer from getenv; nullopt keeps
    // "unset" apart from "empty".
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
}

// Runs before root_ is destroyed, so the variables are restored before the folders go.
TempDataDir::~TempDataDir() {
  for (const Saved& s : saved_) {
    if (s.value)
      setenv(s.name, s.value->c_str(), 1);
    else
      unsetenv(s.name);
  }
}

// A file that cannot be opened gives an empty string, just as an empty file does.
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
