/*
 * Builds the data directory's location and the paths below it from the environment, keeping no
 * state between calls.
 */
#include "config/paths.h"

#include <string>
#include <system_error>

#include "platform/paths.h"

namespace vorrel {

std::filesystem::path data_dir() {
  std::filesystem::path dir;
  if (auto v = platform::env_path("VORREL_DATA_DIR")) {
    dir = *v;
  } else {
    auto base = platform::roaming_app_data_dir();
    dir = (base ? *base : std::filesystem::path(".")) / "Vorrel";
  }
  std::error_code ec;
  // Missing parents are created too, the data directory among them; the error_code form keeps a
  // failure from throwing.
  std::filesystem::create_directories(dir / "images" / "thumbs", ec);
  return dir;
}

std::filesystem::path thumb_path(const std::filesystem::path& image) {
  std::filesystem::path folder = image.parent_path();
  if (folder.empty()) folder = ".";
  // A path ending in a separator has no file name: "pics/" gives "pics/thumbs".
  if (!image.has_filename()) return folder / "thumbs";
  return folder / "thumbs" / image.filename();
}

std::filesystem::path workspace_dir(int64_t item_id) { return data_dir() / "workspace" / std::to_string(item_id); }

std::filesystem::path transcript_path(int64_t item_id) {
  return data_dir() / "transcripts" / (std::to_string(item_id) + ".json");
}

}  // namespace vorrel
