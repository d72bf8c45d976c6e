// sessions.json and api_sessions.json, read from a private data folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "config/sessions.h"

namespace {
std::filesystem::path data_folder() {
  // Runs once per process; the random suffix keeps fuzzers running side by side from sharing
  // files.
  static std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("vorrel-fuzz-sessions-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(d);
    setenv("VORREL_DATA_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dir = data_folder();
  for (const char* name : {"sessions.json", "api_sessions.json"}) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the loaders run. Truncation keeps a shorter input from ending in the previous one's tail.
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)vorrel::load_cli_sessions();
  (void)vorrel::load_api_sessions();
  return 0;
}
