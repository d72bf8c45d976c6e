#include "ui/render/fonts.h"

#include <imgui.h>
#include <imgui_freetype.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <utility>

#include "ui/paint/painter.h"
#include "ui/widgets/widgets.h"
#include "base/text.h"

namespace vorrel {

namespace {

std::optional<platform::FontFace> first_installed(auto families) {
  for (const char* f : families) {
    if (auto face = platform::find_font_family(f)) return face;
  }
  return std::nullopt;
}

// Latin-1, general punctuation, CJK symbols and punctuation, full-width forms.
constexpr std::pair<uint16_t, uint16_t> START_RANGES[] = {
    {0x0020, 0x00FF}, {0x2000, 0x206F}, {0x3000, 0x303F}, {0xFF00, 0xFFEF}, {0xFFFD, 0xFFFD}};

constexpr uint16_t UI_GLYPHS[] = {
#include "ui_glyphs.inc"
};

Fonts* g_painting_fonts = nullptr;

ImFont* font_for_size(float size) {
  if (!g_painting_fonts) return nullptr;
  for (const TextStyleSpec& s : TEXT_STYLES) {
    if (s.size == size && !s.monospace) return g_painting_fonts->get(s.style);
  }
  return nullptr;
}

void note_drawn_text(std::string_view text) {
  if (g_painting_fonts) g_painting_fonts->note_text(text);
}

}  // namespace

void paint_with_fonts(Fonts* fonts) {
  g_painting_fonts = fonts;
  set_font_resolver(fonts ? font_for_size : nullptr);
  set_text_observer(fonts ? note_drawn_text : nullptr);
}

Fonts::Fonts() = default;
Fonts::~Fonts() = default;
Fonts::Fonts(Fonts&&) noexcept = default;
Fonts& Fonts::operator=(Fonts&&) noexcept = default;

void Fonts::find_faces(float pixels_per_point) {
  cjk_ = first_installed(CJK_FAMILIES);
  mono_ = first_installed(MONO_FAMILIES);
  cjk_file_ = cjk_ ? platform::open_font_file(cjk_->file) : nullptr;
  mono_file_ = mono_ ? platform::open_font_file(mono_->file) : nullptr;
  ppp_ = pixels_per_point > 0 ? pixels_per_point : 1;
}

void Fonts::setup(float pixels_per_point) {
  own_atlas_.reset();
  atlas_ = ImGui::GetIO().Fonts;
  find_faces(pixels_per_point);
  build();
  apply_to_context();
}

void Fonts::setup_detached(float pixels_per_point) {
  own_atlas_ = std::make_unique<ImFontAtlas>();
  atlas_ = own_atlas_.get();
  find_faces(pixels_per_point);
  build();
}

void Fonts::apply_to_context() {
  ImGui::GetIO().FontGlobalScale = 1.0f / ppp_;
  ImGui::GetIO().FontDefault = get(TextStyle::Body);
}

void Fonts::set_pixels_per_point(float pixels_per_point) {
  if (pixels_per_point > 0 && pixels_per_point != ppp_) {
    ppp_ = pixels_per_point;
    dirty_ = true;
  }
}

void Fonts::note_text(std::string_view text) {
  ImFont* body = get(TextStyle::Body);
  // Before the first build every character is kept, so that one bake holds them all.
  if (body && !cjk_) return;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = decode_utf8(text, i);
    // ImGui's characters are 16-bit; below the space there is nothing to draw.
    if (cp < 0x80 || cp > 0xFFFF) continue;
    if (body && body->FindGlyphNoFallback(static_cast<ImWchar>(cp))) continue;
    if (tried_.insert(cp).second && body) dirty_ = true;
  }
}

bool Fonts::rebuild_if_needed() {
  if (!dirty_ || !atlas_) return false;
  build();
  apply_to_context();
  return true;
}

ImFont* Fonts::get(TextStyle style) const { return fonts_[static_cast<size_t>(style)]; }

void Fonts::build() {
  dirty_ = false;
  ImFontAtlas* atlas = atlas_;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  fonts_.fill(nullptr);

  // Latin and the punctuation of both scripts, the characters of the program's own
  // texts, and every character asked for; characters the face lacks stay out of the
  // atlas and are not asked for again. A whole CJK range at four sizes would take
  // seconds at start: the rest comes as text shows it.
  ranges_.clear();
  for (auto [first, last] : START_RANGES) {
    ranges_.push_back(first);
    ranges_.push_back(last);
  }
  for (uint16_t cp : UI_GLYPHS) {
    ranges_.push_back(cp);
    ranges_.push_back(cp);
  }
  for (uint32_t cp : tried_) {
    ranges_.push_back(static_cast<uint16_t>(cp));
    ranges_.push_back(static_cast<uint16_t>(cp));
  }
  ranges_.push_back(0);

  // The atlas copies font data it does not own, once per size: tens of megabytes of
  // fresh pages per build. It is told it owns the mapped bytes instead, and is made to
  // forget them again before it could free them.
  auto add_face = [&](const platform::FontFile& file, const platform::FontFace& face, float px, bool merge) {
    std::string_view bytes = file.bytes();
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = true;
    cfg.FontNo = face.index;
    cfg.MergeMode = merge;
    cfg.OversampleH = cfg.OversampleV = 1;
    cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    return atlas->AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), px, &cfg,
                                       ranges_.data());
  };

  // Body and Button share a size and so one font.
  for (size_t i = 0; i < TEXT_STYLES.size(); ++i) {
    const TextStyleSpec& s = TEXT_STYLES[i];
    float px = std::round(s.size * ppp_ * 2) / 2;
    for (size_t j = 0; j < i; ++j) {
      if (TEXT_STYLES[j].size == s.size && TEXT_STYLES[j].monospace == s.monospace) fonts_[i] = fonts_[j];
    }
    if (fonts_[i]) continue;
    ImFont* f = nullptr;
    if (s.monospace && mono_file_) {
      f = add_face(*mono_file_, *mono_, px, false);
      if (f && cjk_file_) add_face(*cjk_file_, *cjk_, px, true);
    } else if (cjk_file_) {
      f = add_face(*cjk_file_, *cjk_, px, false);
    }
    if (!f) {
      ImFontConfig cfg;
      cfg.SizePixels = px;
      f = atlas->AddFontDefault(&cfg);
    }
    fonts_[i] = f;
  }
  atlas->Build();
  for (ImFontConfig& cfg : atlas->ConfigData) cfg.FontDataOwnedByAtlas = false;
  atlas->ClearInputData();
  // The glyphs are in the atlas: the face's pages are not read again before the next bake.
  for (const auto& file : {cjk_file_.get(), mono_file_.get()}) {
    if (file) file->release_pages();
  }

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
  // Windows and panels are filled with the theme's opaque panel colour, the one the
  // widgets cut their icons out in; the toolkit's own dark window colour (14, at 94 %)
  // left a lighter stub under every icon of a card.
  ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(theme().panel_fill);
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
  if (std::isnan(ui_scale) || std::fabs(ui_scale - 1.0f) <= FLT_EPSILON) return 1.0f;
  return ui_scale;
}

}  // namespace vorrel
