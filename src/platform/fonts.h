#pragma once
// Font files installed on the system, found by family name.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The families to try for Chinese text and for monospaced text on this system, best
// first (the system's own CJK face, then the common fallbacks).
std::vector<std::string> cjk_font_families();
std::vector<std::string> mono_font_families();

// A font file's bytes, read-only, for as long as the object lives. The file is mapped,
// not read: a CJK collection is tens of megabytes of which a font builder touches only
// the tables and glyphs it asks for, and those pages stay shared with the file cache.
class FontFile {
 public:
  virtual ~FontFile() = default;
  virtual std::string_view bytes() const = 0;
  // Lets the system take back the pages read so far; bytes() stays valid and reads
  // them again from the file cache when touched. A bake reads megabytes of a CJK face
  // that nothing reads again until the next bake.
  virtual void release_pages() const {}
};

// None when the file cannot be opened or is empty.
std::unique_ptr<FontFile> open_font_file(const std::filesystem::path& file);

// The installed face the system would show `cp` in (regular weight, any family), none
// when no installed face has it. Only scalable faces in files a font builder reads
// (TrueType, OpenType and their collections) are given.
std::optional<FontFace> find_font_for_char(char32_t cp);

// The folder where this program keeps what it can make again (the baked fonts): the
// user's cache folder's "vorrel"; none when it cannot be had. Not created here.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace vorrel::platform
