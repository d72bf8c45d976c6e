/*
 * Finds font files through fontconfig, maps them read-only into memory, and names the user's cache
 * folder. The two searches share one lock and one shape: build a pattern, let the configuration
 * and the defaults complete it, ask for matches, and check the answer before it becomes a file
 * with a face index. A file found that way can be opened with open_font_file, whose result keeps
 * the mapping until it is destroyed.
 */
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/fonts.h"

namespace vorrel::platform {

namespace {

// fontconfig's default configuration is not thread-safe to load.
std::mutex& fontconfig_mutex() {
  static std::mutex mu;
  return mu;
}

// Files FreeType reads as the font builder asks it to: no bitmap or Type 1 faces.
bool builder_reads(const std::string& file) {
  auto dot = file.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = file.substr(dot + 1);
  // The extension is lowered first, so NotoSans.TTC passes as ttc. The lambda takes unsigned char
  // because tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc";
}

}  // namespace

std::optional<FontFace> find_font_family(const std::string& family) {
  std::lock_guard lk(fontconfig_mutex());
  if (!FcInit()) return std::nullopt;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
  // Both substitution steps have to come before the match: FcFontMatch expects a pattern already
  // completed by the configuration and the defaults.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  FcPatternDestroy(pat);
  if (!match) return std::nullopt;
  std::optional<FontFace> out;
  // fontconfig always answers with its best substitute; only the family asked for counts.
  bool same_family = false;
  FcChar8* name = nullptr;
  // A face can carry several family names, for instance one per language, so each index is tried
  // until fontconfig reports no more. The comparison is exact, including case.
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    if (family == reinterpret_cast<const char*>(name)) same_family = true;
  }
  FcChar8* file = nullptr;
  int index = 0;
  if (same_family && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    // The index stays 0, the first face of a file, when the pattern has none; in a .ttc collection
    // it tells which face was matched.
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    out = FontFace{reinterpret_cast<const char*>(file), index};
  }
  // name and file point into match, so it may go only after their last use.
  FcPatternDestroy(match);
  return out;
}

std::vector<std::string> cjk_font_families() {
  return {"Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei", "Droid Sans Fallback"};
}

std::vector<std::string> mono_font_families() { return {"DejaVu Sans Mono", "Noto Sans Mono"}; }

std::optional<FontFace> find_font_for_char(char32_t cp) {
  std::lock_guard lk(fontconfig_mutex());
  if (!FcInit()) return std::nullopt;
  FcPattern* pat = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, static_cast<FcChar32>(cp));
  FcPatternAddCharSet(pat, FC_CHARSET, wanted);
  FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res;
  // The faces in the order the system prefers them for this pattern; the first that
  // really holds the character wins (a match is only the best substitute).
  FcFontSet* set = FcFontSort(nullptr, pat, FcFalse, nullptr, &res);
  FcPatternDestroy(pat);
  FcCharSetDestroy(wanted);
  if (!set) return std::nullopt;
  std::optional<FontFace> out;
  for (int i = 0; i < set->nfont && !out; ++i) {
    FcPattern* font = set->fonts[i];
    FcCharSet* chars = nullptr;
    FcChar8* file = nullptr;
    FcBool scalable = FcFalse;
    int index = 0;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch || !FcCharSetHasChar(chars, cp)) continue;
    // A face that does not state whether it scales is kept; only an explicit no drops it.
    if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
    if (!builder_reads(reinterpret_cast<const char*>(file))) continue;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    out = FontFace{reinterpret_cast<const char*>(file), index};
  }
  FcFontSetDestroy(set);
  return out;
}

std::optional<std::filesystem::path> user_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "vorrel";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".cache" / "vorrel";
  return std::nullopt;
}

namespace {

// Owns one mapping and unmaps it on destruction, so a view from bytes() must not outlive the
// object.
class MappedFontFile : public FontFile {
 public:
  MappedFontFile(void* data, size_t size) : data_(data), size_(size) {}
  ~MappedFontFile() override { munmap(data_, size_); }
  std::string_view bytes() const override { return {static_cast<const char*>(data_), size_}; }
  // Never written, the private mapping's pages are the file's: dropped, they come back
  // unchanged from the file.
  void release_pages() const override { (void)madvise(data_, size_, MADV_DONTNEED); }

 private:
  void* data_;
  size_t size_;
};

}  // namespace

std::unique_ptr<FontFile> open_font_file(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* data = MAP_FAILED;
  // mmap refuses a length of 0, and only regular files are wanted, so anything else leaves data at
  // MAP_FAILED and ends in nullptr.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  // The mapping stays valid without the descriptor, so it is closed whether or not mmap succeeded.
  close(fd);
  if (data == MAP_FAILED) return nullptr;
  return std::make_unique<MappedFontFile>(data, static_cast<size_t>(st.st_size));
}

}  // namespace vorrel::platform
