/*
 * Bakes the ImGui font atlas from installed CJK and monospace faces and extends it as new
 * characters turn up. While a Fonts object is registered for painting, drawn text is reported to
 * note_text, which marks the atlas dirty when a character is missing. A change of pixel density
 * marks it too. The rebuild is deferred to rebuild_if_needed, because ImGui's atlas must not
 * change in the middle of a frame. Theme, style and zoom helpers complete the setup.
 */
#include "app/fonts.h"

#include <imgui.h>
#include <imgui_freetype.h>

#include <cfloat>
#include <cmath>
#include <fstream>

#include "app/painter.h"
#include "app/widgets.h"
#include "base/text.h"

namespace vorrel {

namespace {

// The list's order is the preference: the first family found wins.
std::optional<platform::FontFace> first_installed(auto families) {
  for (const char* f : families) {
    if (auto face = platform::find_font_family(f)) return face;
  }
  return std::nullopt;
}

// Opening at the end makes tellg give the size. An empty or partly read file counts as unreadable,
// so callers fall back to another font.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  auto size = in.tellg();
  if (size <= 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return std::nullopt;
  return bytes;
}

// Not owned. The hooks below are plain functions without a context argument, so they reach the
// current Fonts through this pointer.
Fonts* g_painting_fonts = nullptr;

ImFont* font_for_size(float size) {
  if (!g_painting_fonts) return nullptr;
  for (const TextStyleSpec& s : TEXT_STYLES) {
    // Sizes are compared exactly, so only a size taken from TEXT_STYLES itself finds a font;
    // others give null.
    if (s.size == size && !s.monospace) return g_painting_fonts->get(s.style);
  }
  return nullptr;
}

void note_drawn_text(std::string_view text) {
  if (g_painting_fonts) g_painting_fonts->note_text(text);
}

}  // namespace

// Null removes both hooks. A registered object must outlive its registration, since the hooks use
// it without any check but null.
void paint_with_fonts(Fonts* fonts) {
  g_painting_fonts = fonts;
  set_font_resolver(fonts ? font_for_size : nullptr);
  set_text_observer(fonts ? note_drawn_text : nullptr);
}

void Fonts::setup(float pixels_per_point) {
  cjk_ = first_installed(CJK_FAMILIES);
  mono_ = first_installed(MONO_FAMILIES);
  ppp_ = pixels_per_point > 0 ? pixels_per_point : 1;
  build();
}

void Fonts::set_pixels_per_point(float pixels_per_point) {
  if (pixels_per_point > 0 && pixels_per_point != ppp_) {
    ppp_ = pixels_per_point;
    dirty_ = true;
  }
}

void Fonts::note_text(std::string_view text) {
  // A null body font means that nothing has been built yet.
  ImFont* body = get(TextStyle::Body);
  // Before the first build every character is kept, so that one bake holds them all.
  if (body && !cjk_) return;
  // There is no increment here: decode_utf8 has to move i forward.
  for (size_t i = 0; i < text.size();) {
    char32_t cp = decode_utf8(text, i);
    // ImGui's characters are 16-bit; below the space there is nothing to draw.
    if (cp < 0x80 || cp > 0xFFFF) continue;
    if (body && body->FindGlyphNoFallback(static_cast<ImWchar>(cp))) continue;
    // The insert runs first, so a character is remembered even before the first build. One the
    // face lacks triggers a single rebuild, since its second insert fails.
    if (tried_.insert(cp).second && body) dirty_ = true;
  }
}

// True tells the caller that the atlas and all ImFont pointers taken from it have been replaced.
bool Fonts::rebuild_if_needed() {
  if (!dirty_) return false;
  build();
  return true;
}

ImFont* Fonts::get(TextStyle style) const { return fonts_[static_cast<size_t>(style)]; }

void Fonts::build() {
  dirty_ = false;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  // Clear has destroyed the old fonts, and the loop below relies on null to mean not yet made.
  fonts_.fill(nullptr);

  // One copy of each face's bytes for this build only; the atlas keeps the baked glyphs.
  std::optional<std::string> cjk_bytes = cjk_ ? read_file(cjk_->file) : std::nullopt;
  std::optional<std::string> mono_bytes = mono_ ? read_file(mono_->file) : std::nullopt;

  // The common range plus every character asked for; characters the face lacks stay
  // out of the atlas and are not asked for again.
  ranges_.clear();
  // ImGui ranges are pairs of first and last character, ended by a zero.
  for (const ImWchar* r = atlas->GetGlyphRangesChineseSimplifiedCommon(); r[0]; r += 2) {
    ranges_.push_back(r[0]);
    ranges_.push_back(r[1]);
  }
  for (uint32_t cp : tried_) {
    // A single character becomes a range of one: U+9F98 is stored as 0x9F98, 0x9F98.
    ranges_.push_back(static_cast<uint16_t>(cp));
    ranges_.push_back(static_cast<uint16_t>(cp));
  }
  ranges_.push_back(0);

  auto add_face = [&](std::string& bytes, const platform::FontFace& face, float px, bool merge) {
    ImFontConfig cfg;
    // The bytes belong to a std::string, so the atlas must not free them.
    cfg.FontDataOwnedByAtlas = false;
    cfg.FontNo = face.index;
    cfg.MergeMode = merge;
    cfg.OversampleH = cfg.OversampleV = 1;
    cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    return atlas->AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), px, &cfg, ranges_.data());
  };

  // Body and Button share a size and so one font.
  for (size_t i = 0; i < TEXT_STYLES.size(); ++i) {
    const TextStyleSpec& s = TEXT_STYLES[i];
    // Rounds to half pixels: size 13 at 1.25 is 16.25, which becomes 16.5.
    float px = std::round(s.size * ppp_ * 2) / 2;
    for (size_t j = 0; j < i; ++j) {
      if (TEXT_STYLES[j].size == s.size && TEXT_STYLES[j].monospace == s.monospace) fonts_[i] = fonts_[j];
    }
    if (fonts_[i]) continue;
    ImFont* f = nullptr;
    if (s.monospace && mono_bytes) {
      f = add_face(*mono_bytes, *mono_, px, false);
      // Merging goes into the font added last, so this must directly follow the monospace face. It
      // supplies the Chinese characters that face lacks.
      if (f && cjk_bytes) add_face(*cjk_bytes, *cjk_, px, true);
    } else if (cjk_bytes) {
      f = add_face(*cjk_bytes, *cjk_, px, false);
    }
    // Without a usable face ImGui's built-in font keeps the text visible, though without Chinese
    // characters.
    if (!f) {
      ImFontConfig cfg;
      cfg.SizePixels = px;
      f = atlas->AddFontDefault(&cfg);
    }
    fonts_[i] = f;
  }
  // ranges_ must stay unchanged from the first added face up to here, because the atlas holds only
  // a pointer to it.
  atlas->Build();
  // The faces' bytes go with this scope; the configs pointing at them must go first.
  atlas->ClearInputData();
  // Undoes the density in the layout: 16.5 baked pixels at 1.25 measure 13.2 units.
  ImGui::GetIO().FontGlobalScale = 1.0f / ppp_;
  ImGui::GetIO().FontDefault = get(TextStyle::Body);

  // Keeps just those requested characters that the body font can now draw.
  extra_.clear();
  if (ImFont* body = get(TextStyle::Body)) {
    for (uint32_t cp : tried_) {
      if (body->FindGlyphNoFallback(static_cast<ImWchar>(cp))) extra_.insert(cp);
    }
  }
}

void apply_theme(bool dark) {
  use_theme_colors(dark);
  if (dark) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
}

void apply_style_settings(ImGuiStyle& style) {
  style.ItemSpacing = ImVec2(10, 8);
  style.FramePadding = ImVec2(10, 5);
  style.WindowPadding = ImVec2(14, 14);
  style.ScrollbarSize = 10;
  style.FrameRounding = 4;
  style.GrabRounding = 4;
  style.TabRounding = 4;
  style.ScrollbarRounding = 4;
  style.WindowRounding = 4;
  style.ChildRounding = 4;
  style.PopupRounding = 8;
}

float zoom_from_ui_scale(float ui_scale) {
  // NaN and values within float rounding of 1 become exactly 1, so callers can compare with it.
  if (std::isnan(ui_scale) || std::fabs(ui_scale - 1.0f) <= FLT_EPSILON) return 1.0f;
  return ui_scale;
}

}  // namespace vorrel
