#pragma once
// Font files installed on the system, found by family name.
#include <filesystem>
#include <optional>
#include <string>

namespace vorrel::platform {

// One face: the file and the face's index inside it (collections hold several).
struct FontFace {
  std::filesystem::path file;
  int index = 0;
  bool operator==(const FontFace&) const = default;
};

// The installed face whose family is exactly `family` (regular weight), none when the
// system has no such family (a look-up never substitutes another family).
std::optional<FontFace> find_font_family(const std::string& family);

}  // namespace vorrel::platform
