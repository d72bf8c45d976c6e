/*
 * Finds the font file and face index for a family name by asking fontconfig for its best regular,
 * upright match, then rejecting that match unless it carries the very name asked for.
 */
#include <fontconfig/fontconfig.h>

#include <mutex>

#include "platform/fonts.h"

namespace vorrel::platform {

std::optional<FontFace> find_font_family(const std::string& family) {
  static std::mutex mu;  // fontconfig's default configuration is not thread-safe to load
  std::lock_guard lk(mu);
  if (!FcInit()) return std::nullopt;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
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
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    // A face can list several family names, so each is tried. The comparison is exact: "dejavu
    // sans" does not accept "DejaVu Sans".
    if (family == reinterpret_cast<const char*>(name)) same_family = true;
  }
  FcChar8* file = nullptr;
  int index = 0;
  if (same_family && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    out = FontFace{reinterpret_cast<const char*>(file), index};
  }
  // name and file point into match, so it may go only after out has been built from them.
  FcPatternDestroy(match);
  return out;
}

}  // namespace vorrel::platform
