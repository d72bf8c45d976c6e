#pragma once
// What one clipboard read yields.
#include <string>
#include <variant>
#include <vector>

namespace vorrel {

struct ClipText {
  std::string text;  // never empty
  std::string hash;  // SHA-256 hex of the UTF-8 bytes
};
struct ClipImage {
  std::string png;        // the whole picture, 8-bit RGBA PNG
  std::string thumb_png;  // fitted into THUMB_MAX_SIZE
  std::string hash;       // SHA-256 hex of `png`
};
struct ClipFiles {
  std::vector<std::string> paths;  // never empty, clipboard order
  std::string hash;                // SHA-256 hex of the paths joined by "\n"
};

using ClipContent = std::variant<ClipText, ClipImage, ClipFiles>;

inline const std::string& clip_hash(const ClipContent& c) {
  return std::visit([](const auto& v) -> const std::string& { return v.hash; }, c);
}

}  // namespace vorrel
