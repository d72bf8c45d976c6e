// Characters the CJK face lacks, and the bake kept between starts, with the real
// installed fonts.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/temp_dir.h"
#include "ui/render/fonts.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

const ImFontGlyph* glyph_of(ImFont* f, char32_t cp) { return f->FindGlyphNoFallback(static_cast<ImWchar>(cp)); }

// The glyph ImGui draws for the first character of `text`, as its text loop decodes it.
const ImFontGlyph* drawn_glyph(ImFont* f, const char* text) {
  unsigned int c = 0;
  ImTextCharFromUtf8(&c, text, nullptr);
  return f->FindGlyph(static_cast<ImWchar>(c));
}

// Greek with its accent, Hebrew and Arabic: none is in the CJK face.
const std::vector<std::pair<const char*, char32_t>> SCRIPTS = {
    {"Greek", U'ά'}, {"Hebrew", U'ש'}, {"Arabic", U'ب'}, {"Cyrillic", U'ж'}};

TEST(FontFallback, LettersTheCjkFaceLacksComeFromAnotherInstalledFace) {
  ImGui::CreateContext();
  Fonts fonts;
  fonts.setup(1.0f);
  ImFont* body = fonts.get(TextStyle::Body);
  for (const auto& [script, cp] : SCRIPTS) ASSERT_FALSE(glyph_of(body, cp)) << script << " is not baked at start";

  fonts.note_text("καλημέρα ά שלום مرحبا ب привет ж");
  ASSERT_TRUE(fonts.rebuild_if_needed());
  for (TextStyle style : {TextStyle::Small, TextStyle::Body, TextStyle::Heading, TextStyle::Monospace}) {
    for (const auto& [script, cp] : SCRIPTS) {
      const ImFontGlyph* g = glyph_of(fonts.get(style), cp);
      ASSERT_TRUE(g) << script << " in style " << static_cast<int>(style);
      EXPECT_TRUE(g->Visible) << script;
    }
  }
  ASSERT_FALSE(fonts.fallback_faces().empty());
  EXPECT_NE(fonts.fallback_faces().front().file.string().find("DejaVu"), std::string::npos)
      << fonts.fallback_faces().front().file;
  // Found once: the next rebuild asks the system nothing and keeps them.
  fonts.note_text("ά");
  EXPECT_FALSE(fonts.rebuild_if_needed());
  fonts.note_text("龘");
  ASSERT_TRUE(fonts.rebuild_if_needed());
  EXPECT_TRUE(glyph_of(fonts.get(TextStyle::Body), U'ש'));
  ImGui::DestroyContext();
}

// Emoji (outside the toolkit's 16-bit characters), a private-use character and
// invalid bytes are drawn as the box, never as a question mark.
TEST(FontFallback, WhatNoFaceHasIsDrawnAsABox) {
  ImGui::CreateContext();
  Fonts fonts;
  fonts.note_text("😀 \xEE\x80\x80");
  fonts.setup(1.5f);
  for (TextStyle style : {TextStyle::Small, TextStyle::Body, TextStyle::Monospace}) {
    ImFont* f = fonts.get(style);
    for (const char* text : {"😀", "\xEE\x80\x80", "\xFF", "\xEF\xBF\xBD"}) {
      const ImFontGlyph* g = drawn_glyph(f, text);
      ASSERT_TRUE(g) << text;
      EXPECT_NE(g->Codepoint, static_cast<unsigned>('?')) << text;
      EXPECT_EQ(g, f->FallbackGlyph) << text;
    }
    const ImFontGlyph* box = f->FallbackGlyph;
    ASSERT_TRUE(box->Visible);
    EXPECT_GT(box->AdvanceX, 0);
    EXPECT_LE(box->Y1, f->FontSize) << "inside the line";
    // An outline: the rim inked, the middle empty.
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    fonts.atlas()->GetTexDataAsAlpha8(&pixels, &w, &h);
    int x0 = static_cast<int>(std::lround(box->U0 * static_cast<float>(w)));
    int y0 = static_cast<int>(std::lround(box->V0 * static_cast<float>(h)));
    int x1 = static_cast<int>(std::lround(box->U1 * static_cast<float>(w)));
    int y1 = static_cast<int>(std::lround(box->V1 * static_cast<float>(h)));
    ASSERT_GT(x1 - x0, 3);
    ASSERT_GT(y1 - y0, 4);
    EXPECT_EQ(pixels[y0 * w + x0], 255);
    EXPECT_EQ(pixels[(y1 - 1) * w + (x1 - 1)], 255);
    EXPECT_EQ(pixels[((y0 + y1) / 2) * w + (x0 + x1) / 2], 0);
  }
  ImGui::DestroyContext();
}

struct Bake {
  bool from_cache;
  std::vector<std::vector<ImFontGlyph>> glyphs;
  std::string pixels;
};

// One start's bake with the cache in `dir`, as the program makes it.
Bake bake_at_start(const fs::path& dir, float ppp, const std::string& first_texts = "第一条 entry") {
  Fonts fonts;
  fonts.set_cache_dir(dir);
  fonts.note_text(first_texts);
  fonts.setup_detached(ppp);
  Bake out{fonts.baked_from_cache(), {}, {}};
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  fonts.atlas()->GetTexDataAsAlpha8(&pixels, &w, &h);
  out.pixels.assign(reinterpret_cast<const char*>(pixels), static_cast<size_t>(w) * static_cast<size_t>(h));
  for (TextStyle s : {TextStyle::Small, TextStyle::Body, TextStyle::Monospace, TextStyle::Heading}) {
    ImFont* f = fonts.get(s);
    out.glyphs.emplace_back(f->Glyphs.begin(), f->Glyphs.end());
    // What the first frame draws measures the same either way.
    EXPECT_GT(f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, "第一条 entry ά").x, 0);
    EXPECT_TRUE(f->FindGlyphNoFallback(U'第'));
    EXPECT_EQ(f->FallbackGlyph->Codepoint, f->FallbackChar);
  }
  return out;
}

bool same_glyphs(const Bake& a, const Bake& b) {
  if (a.glyphs.size() != b.glyphs.size()) return false;
  for (size_t i = 0; i < a.glyphs.size(); ++i) {
    if (a.glyphs[i].size() != b.glyphs[i].size()) return false;
    if (std::memcmp(a.glyphs[i].data(), b.glyphs[i].data(), a.glyphs[i].size() * sizeof(ImFontGlyph)) != 0)
      return false;
  }
  return true;
}

TEST(FontCache, TheNextStartReadsTheBakeBackAndDrawsTheSame) {
  test::TempDir dir;
  Bake first = bake_at_start(dir.path(), 1.0f);
  EXPECT_FALSE(first.from_cache);
  ASSERT_TRUE(fs::exists(dir.path() / "fonts.atlas"));
  Bake second = bake_at_start(dir.path(), 1.0f);
  EXPECT_TRUE(second.from_cache);
  EXPECT_TRUE(same_glyphs(first, second));
  EXPECT_EQ(first.pixels, second.pixels);
  // Fewer characters than were baked: still the cache.
  EXPECT_TRUE(bake_at_start(dir.path(), 1.0f, "第一").from_cache);
}

TEST(FontCache, AnotherZoomOrNewCharactersBakeAfreshAndKeepTheNewBake) {
  test::TempDir dir;
  ASSERT_FALSE(bake_at_start(dir.path(), 1.0f).from_cache);
  EXPECT_FALSE(bake_at_start(dir.path(), 1.5f).from_cache) << "another size";
  EXPECT_TRUE(bake_at_start(dir.path(), 1.5f).from_cache);
  // A character of the first entries that the bake lacks, then one from a face found
  // for it: each bakes again once, and the cache keeps the earlier ones too.
  EXPECT_FALSE(bake_at_start(dir.path(), 1.5f, "龘").from_cache);
  EXPECT_FALSE(bake_at_start(dir.path(), 1.5f, "שלום").from_cache);
  EXPECT_TRUE(bake_at_start(dir.path(), 1.5f, "龘 שלום").from_cache);
  EXPECT_TRUE(bake_at_start(dir.path(), 1.5f, "第一条 entry").from_cache);
}

TEST(FontCache, ADamagedCacheIsBakedAgainAndReplaced) {
  test::TempDir dir;
  Bake good = bake_at_start(dir.path(), 1.0f);
  const fs::path file = dir.path() / "fonts.atlas";
  const std::string bytes = test::read_all(file);
  ASSERT_GT(bytes.size(), 4096u);
  std::string flipped = bytes;
  flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x40);
  std::string wrong_count = bytes;
  std::memset(wrong_count.data() + 16, 0xFF, 4);  // the key's length
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"empty", ""},
      {"magic only", bytes.substr(0, 8)},
      {"cut in the header", bytes.substr(0, 40)},
      {"cut in the pixels", bytes.substr(0, bytes.size() - 100)},
      {"a byte changed", flipped},
      {"a huge count", wrong_count},
      {"one byte more", bytes + "x"},
      {"not a cache", std::string(bytes.size(), 'a')},
  };
  for (const auto& [what, content] : damaged) {
    test::write_all(file, content);
    Bake again = bake_at_start(dir.path(), 1.0f);
    EXPECT_FALSE(again.from_cache) << what;
    EXPECT_TRUE(same_glyphs(good, again)) << what;
    EXPECT_TRUE(bake_at_start(dir.path(), 1.0f).from_cache) << what << ": the bake replaced it";
  }
  // A cache folder that cannot be made: the start bakes and goes on.
  test::write_all(dir.path() / "not-a-folder", "x");
  EXPECT_FALSE(bake_at_start(dir.path() / "not-a-folder" / "vorrel", 1.0f).from_cache);
}

}  // namespace
}  // namespace vorrel
