#include "ui/render/fonts.h"

#include <imgui.h>
#include <imgui_freetype.h>

#include <stb_truetype.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "base/trace.h"
#include "ui/paint/painter.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

struct Fonts::Face {
  platform::FontFace face;
  std::unique_ptr<platform::FontFile> file;
  stbtt_fontinfo info{};
  bool readable = false;

  static std::unique_ptr<Face> open(const platform::FontFace& face) {
    auto out = std::make_unique<Face>();
    out->face = face;
    out->file = platform::open_font_file(face.file);
    if (!out->file) return nullptr;
    auto bytes = out->file->bytes();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int offset = stbtt_GetFontOffsetForIndex(data, face.index);
    out->readable =
        offset >= 0 && static_cast<size_t>(offset) < bytes.size() && stbtt_InitFont(&out->info, data, offset);
    return out;
  }
  bool has(uint32_t cp) const { return readable && stbtt_FindGlyphIndex(&info, static_cast<int>(cp)) != 0; }
};

namespace {

namespace fs = std::filesystem;

constexpr int PRIMARY = -1, NOWHERE = -2;

// Drawn for a character no face has: a noncharacter, so never a glyph of a face nor
// text a user copied.
constexpr ImWchar BOX_CHAR = 0xFDD0;
// Faces taken for characters the CJK face lacks; each costs the bakes one more face.
constexpr size_t MAX_FALLBACK_FACES = 8;
// Characters of earlier starts kept in the bake at start beyond its own, so that the
// cache settles instead of being made again whenever the first entries change.
constexpr size_t MAX_CACHED_CHARS = 6000;
constexpr char CACHE_FILE[] = "fonts.atlas";
constexpr char CACHE_MAGIC[8] = {'V', 'R', 'L', 'A', 'T', 'L', 'S', '2'};

std::optional<platform::FontFace> first_installed(auto families) {
  for (const char* f : families) {
    if (auto face = platform::find_font_family(f)) return face;
  }
  return std::nullopt;
}

// Latin-1, general punctuation, CJK symbols and punctuation, full-width forms.
constexpr std::pair<uint16_t, uint16_t> START_RANGES[] = {
    {0x0020, 0x00FF}, {0x2000, 0x206F}, {0x3000, 0x303F}, {0xFF00, 0xFFEF}};

constexpr uint16_t UI_GLYPHS[] = {
#include "ui_glyphs.inc"
};

// Whether every bake holds `cp` (when the faces have it).
bool in_start_set(uint16_t cp) {
  for (auto [first, last] : START_RANGES) {
    if (cp >= first && cp <= last) return true;
  }
  return cp < 0x80 || std::binary_search(std::begin(UI_GLYPHS), std::end(UI_GLYPHS), cp);
}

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

float pixel_size(const TextStyleSpec& s, float ppp) { return std::round(s.size * ppp * 2) / 2; }

// A face's file as the cache knows it: a changed file is another face.
std::string face_stamp(const platform::FontFace& face) {
  std::error_code ec;
  auto size = fs::file_size(face.file, ec);
  if (ec) return {};
  auto changed = fs::last_write_time(face.file, ec);
  if (ec) return {};
  return face.file.string() + "#" + std::to_string(face.index) + " " + std::to_string(size) + " " +
         std::to_string(changed.time_since_epoch().count());
}

// The face a stamp names, while its file is as the stamp says.
std::optional<platform::FontFace> face_of_stamp(std::string_view stamp) {
  auto space = stamp.find(' ');
  auto hash = stamp.rfind('#', space);
  if (space == std::string_view::npos || hash == std::string_view::npos) return std::nullopt;
  platform::FontFace face{std::string(stamp.substr(0, hash)), std::atoi(std::string(stamp.substr(hash + 1)).c_str())};
  if (face_stamp(face) != stamp) return std::nullopt;
  return face;
}

// The outline of a box in a custom glyph's rectangle of the atlas.
void paint_box(ImFontAtlas& atlas, const ImFontAtlasCustomRect& r, int line) {
  if (!atlas.TexPixelsAlpha8) return;
  for (int y = 0; y < r.Height; ++y) {
    for (int x = 0; x < r.Width; ++x) {
      bool edge = x < line || y < line || x >= r.Width - line || y >= r.Height - line;
      atlas.TexPixelsAlpha8[(r.Y + y) * atlas.TexWidth + (r.X + x)] = edge ? 255 : 0;
    }
  }
}

// A byte stream of plain values, and its checked reading back.
struct Writer {
  std::string out;
  template <class T>
  void put(const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_bytes(const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
  void put_string(std::string_view s) {
    put(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
};

struct Reader {
  std::string_view in;
  bool ok = true;
  template <class T>
  T get() {
    T v{};
    if (in.size() < sizeof v) {
      ok = false;
      return v;
    }
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
  }
  std::string_view get_bytes(uint64_t n) {
    if (in.size() < n) {
      ok = false;
      return {};
    }
    auto out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
  std::string_view get_string() { return get_bytes(get<uint32_t>()); }
  // A count of items of `item` bytes that the rest can hold.
  uint32_t get_count(size_t item) {
    auto n = get<uint32_t>();
    if (ok && n > in.size() / std::max<size_t>(item, 1)) ok = false;
    return ok ? n : 0;
  }
};

// A checksum of the whole file: a cache written halfway or changed on the disk is
// not taken.
uint64_t checksum(std::string_view bytes) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ull;
  return h;
}

// The magic and the checksum before the rest.
constexpr size_t CACHE_HEADER = sizeof CACHE_MAGIC + sizeof(uint64_t);

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size <= 0 || size > (int64_t{256} << 20)) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return std::nullopt;
  return bytes;
}

// The cache file's bytes when they are whole and unchanged since they were written.
std::optional<std::string> read_cache(const fs::path& file) {
  auto bytes = read_whole(file);
  if (!bytes || bytes->size() < CACHE_HEADER) return std::nullopt;
  Reader r{*bytes};
  if (r.get_bytes(sizeof CACHE_MAGIC) != std::string_view(CACHE_MAGIC, sizeof CACHE_MAGIC)) return std::nullopt;
  auto sum = r.get<uint64_t>();
  if (checksum(r.in) != sum) return std::nullopt;
  return bytes;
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
  cjk_file_ = cjk_ ? Face::open(*cjk_) : nullptr;
  mono_file_ = mono_ ? Face::open(*mono_) : nullptr;
  ppp_ = pixels_per_point > 0 ? pixels_per_point : 1;
}

void Fonts::setup(float pixels_per_point) {
  own_atlas_.reset();
  atlas_ = ImGui::GetIO().Fonts;
  find_faces(pixels_per_point);
  build();
  apply_to_context();
}

void Fonts::set_cache_dir(std::optional<std::filesystem::path> dir) {
  cache_dir_ = std::move(dir);
  cache_dir_set_ = true;
}

void Fonts::setup_detached(float pixels_per_point) {
  trace_stamp("start_fonts_begin");
  own_atlas_ = std::make_unique<ImFontAtlas>();
  atlas_ = own_atlas_.get();
  if (!cache_dir_set_) set_cache_dir(platform::user_cache_dir());
  ppp_ = pixels_per_point > 0 ? pixels_per_point : 1;
  std::optional<std::string> cached;
  if (cache_dir_) cached = read_cache(*cache_dir_ / CACHE_FILE);
  // The faces the bake was made of, while their files are unchanged, without asking
  // the system's font configuration, whose first use costs the start milliseconds.
  if (!cached || !faces_from_cache(*cached)) find_faces(pixels_per_point);
  trace_stamp("start_faces_found");
  dirty_ = false;
  from_cache_ = false;
  auto wanted = wanted_chars();
  if (cached && cjk_file_ && load_cache(*cached, wanted)) {
    from_cache_ = true;
    after_bake();
    trace_stamp("start_atlas_cached");
    return;
  }
  build();
  if (cache_dir_ && cjk_file_) save_cache(wanted_chars());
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
    // ImGui's characters are 16-bit (it draws the others as U+FFFD, which is left to
    // the box); below the space there is nothing to draw.
    if (cp < 0x80 || cp >= 0xFFFD) continue;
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

std::vector<platform::FontFace> Fonts::fallback_faces() const {
  std::vector<platform::FontFace> out;
  for (const auto& f : fallbacks_) out.push_back(f->face);
  return out;
}

void Fonts::assign_sources() {
  if (!cjk_file_) return;
  for (uint32_t cp : tried_) {
    if (source_.count(cp)) continue;
    int from = NOWHERE;
    if (cjk_file_->has(cp)) from = PRIMARY;
    for (size_t k = 0; from == NOWHERE && k < fallbacks_.size(); ++k) {
      if (fallbacks_[k]->has(cp)) from = static_cast<int>(k);
    }
    if (from == NOWHERE && fallbacks_.size() < MAX_FALLBACK_FACES) {
      auto face = platform::find_font_for_char(cp);
      auto same = [&](const std::unique_ptr<Face>& f) { return f && face && f->face == *face; };
      if (face && !same(cjk_file_) && std::none_of(fallbacks_.begin(), fallbacks_.end(), same)) {
        if (auto opened = Face::open(*face); opened && opened->has(cp)) {
          fallbacks_.push_back(std::move(opened));
          from = static_cast<int>(fallbacks_.size() - 1);
        }
      }
    }
    source_[cp] = from;
  }
}

void Fonts::build() {
  dirty_ = false;
  from_cache_ = false;
  assign_sources();
  bake();
  after_bake();
}

void Fonts::bake() {
  ImFontAtlas* atlas = atlas_;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  fonts_.fill(nullptr);
  box_rects_.clear();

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
  fallback_ranges_.assign(fallbacks_.size(), {});
  for (uint32_t cp : tried_) {
    auto from = source_.find(cp);
    int k = from == source_.end() ? PRIMARY : from->second;
    auto& ranges = k >= 0 ? fallback_ranges_[static_cast<size_t>(k)] : ranges_;
    ranges.push_back(static_cast<uint16_t>(cp));
    ranges.push_back(static_cast<uint16_t>(cp));
  }
  ranges_.push_back(0);
  for (auto& r : fallback_ranges_) r.push_back(0);

  // The atlas copies font data it does not own, once per size: tens of megabytes of
  // fresh pages per build. It is told it owns the mapped bytes instead, and is made to
  // forget them again before it could free them.
  auto add_face = [&](const Face& face, float px, bool merge, const uint16_t* ranges) {
    std::string_view bytes = face.file->bytes();
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = true;
    cfg.FontNo = face.face.index;
    cfg.MergeMode = merge;
    cfg.OversampleH = cfg.OversampleV = 1;
    cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    return atlas->AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), px, &cfg,
                                       ranges);
  };
  auto add_fallbacks = [&](float px) {
    for (size_t k = 0; k < fallbacks_.size(); ++k) {
      if (fallback_ranges_[k].size() > 1) add_face(*fallbacks_[k], px, true, fallback_ranges_[k].data());
    }
  };
  // The box for characters no face has, outlined once the atlas is built.
  auto add_box = [&](ImFont* f, float px) {
    const int line = std::max(1, static_cast<int>(std::lround(px / 14)));
    const int w = std::max(3 * line, static_cast<int>(std::lround(px * 0.45f)));
    const int h = std::max(4 * line, static_cast<int>(std::lround(px * 0.6f)));
    const float advance = std::round(static_cast<float>(w) + px * 0.2f);
    // Its foot on the baseline, which the faces put at about four fifths of the line.
    const ImVec2 offset(std::round((advance - static_cast<float>(w)) / 2),
                        std::round(px * 0.8f) - static_cast<float>(h));
    box_rects_.push_back(atlas->AddCustomRectFontGlyph(f, BOX_CHAR, w, h, advance, offset));
    box_rects_.push_back(line);
    f->FallbackChar = BOX_CHAR;
  };

  // Body and Button share a size and so one font.
  for (size_t i = 0; i < TEXT_STYLES.size(); ++i) {
    const TextStyleSpec& s = TEXT_STYLES[i];
    float px = pixel_size(s, ppp_);
    for (size_t j = 0; j < i; ++j) {
      if (TEXT_STYLES[j].size == s.size && TEXT_STYLES[j].monospace == s.monospace) fonts_[i] = fonts_[j];
    }
    if (fonts_[i]) continue;
    ImFont* f = nullptr;
    if (s.monospace && mono_file_) {
      f = add_face(*mono_file_, px, false, ranges_.data());
      if (f && cjk_file_) add_face(*cjk_file_, px, true, ranges_.data());
    } else if (cjk_file_) {
      f = add_face(*cjk_file_, px, false, ranges_.data());
    }
    if (f) {
      add_fallbacks(px);
      add_box(f, px);
    } else {
      ImFontConfig cfg;
      cfg.SizePixels = px;
      f = atlas->AddFontDefault(&cfg);
    }
    fonts_[i] = f;
  }
  atlas->Build();
  for (size_t i = 0; i + 1 < box_rects_.size(); i += 2)
    paint_box(*atlas, *atlas->GetCustomRectByIndex(box_rects_[i]), box_rects_[i + 1]);
  for (ImFontConfig& cfg : atlas->ConfigData) cfg.FontDataOwnedByAtlas = false;
  atlas->ClearInputData();
  // The glyphs are in the atlas: the faces' pages are not read again before the next bake.
  for (const auto* face : {cjk_file_.get(), mono_file_.get()}) {
    if (face) face->file->release_pages();
  }
  for (const auto& face : fallbacks_) face->file->release_pages();
}

void Fonts::after_bake() {
  extra_.clear();
  if (ImFont* body = get(TextStyle::Body)) {
    for (uint32_t cp : tried_) {
      if (body->FindGlyphNoFallback(static_cast<ImWchar>(cp))) extra_.insert(cp);
    }
  }
}

// What the bake is made of besides its characters: the faces' files as they are now,
// the sizes, and the toolkit that lays the atlas out.
std::string Fonts::cache_key() const {
  std::string key = "imgui " + std::to_string(IMGUI_VERSION_NUM) + " glyph " + std::to_string(sizeof(ImFontGlyph));
  for (const auto* face : {cjk_file_.get(), mono_file_.get()}) key += "\nface " + (face ? face_stamp(face->face) : "-");
  for (const TextStyleSpec& s : TEXT_STYLES) key += "\nsize " + std::to_string(pixel_size(s, ppp_));
  return key;
}

// Every character a bake now would be asked for, sorted.
std::vector<uint16_t> Fonts::wanted_chars() const {
  std::set<uint16_t> all(UI_GLYPHS, UI_GLYPHS + std::size(UI_GLYPHS));
  for (auto [first, last] : START_RANGES) {
    for (uint32_t cp = first; cp <= last; ++cp) all.insert(static_cast<uint16_t>(cp));
  }
  for (uint32_t cp : tried_) all.insert(static_cast<uint16_t>(cp));
  return {all.begin(), all.end()};
}

// The file: magic, checksum of the rest, then the key, each fallback face's stamp,
// the characters asked for with their sources, the texture's size and coordinates,
// each font's metrics and glyphs, the fonts of the styles, and the pixels.
void Fonts::save_cache(const std::vector<uint16_t>& wanted) const {
  const ImFontAtlas& atlas = *atlas_;
  if (!atlas.TexPixelsAlpha8 || atlas.TexPixelsRGBA32) return;
  Writer w;
  w.put_string(cache_key());
  w.put(static_cast<uint32_t>(fallbacks_.size()));
  for (const auto& f : fallbacks_) w.put_string(face_stamp(f->face));
  w.put(static_cast<uint32_t>(wanted.size()));
  for (uint16_t cp : wanted) {
    auto from = source_.find(cp);
    w.put(cp);
    w.put(static_cast<int8_t>(from == source_.end() ? PRIMARY : from->second));
  }
  w.put(static_cast<int32_t>(atlas.TexWidth));
  w.put(static_cast<int32_t>(atlas.TexHeight));
  w.put(atlas.TexUvScale);
  w.put(atlas.TexUvWhitePixel);
  w.put_bytes(atlas.TexUvLines, sizeof atlas.TexUvLines);
  w.put(static_cast<uint32_t>(atlas.Fonts.Size));
  for (const ImFont* f : atlas.Fonts) {
    w.put(f->FontSize);
    w.put(f->Ascent);
    w.put(f->Descent);
    w.put(f->FallbackChar);
    // The tab glyph is made again from the space by the look-up table.
    int n = f->Glyphs.Size;
    if (n > 0 && f->Glyphs.back().Codepoint == '\t') --n;
    w.put(static_cast<uint32_t>(n));
    w.put_bytes(f->Glyphs.Data, sizeof(ImFontGlyph) * static_cast<size_t>(n));
  }
  for (ImFont* styled : fonts_) {
    int index = -1;
    for (int i = 0; i < atlas.Fonts.Size; ++i) {
      if (atlas.Fonts[i] == styled) index = i;
    }
    w.put(static_cast<int32_t>(index));
  }
  w.put_bytes(atlas.TexPixelsAlpha8, static_cast<size_t>(atlas.TexWidth) * static_cast<size_t>(atlas.TexHeight));

  Writer file;
  file.put_bytes(CACHE_MAGIC, sizeof CACHE_MAGIC);
  file.put(checksum(w.out));
  file.out += w.out;
  std::error_code ec;
  fs::create_directories(*cache_dir_, ec);
  // Ignored when it fails: the next start bakes again.
  (void)write_file_atomic(*cache_dir_ / CACHE_FILE, file.out);
}

bool Fonts::faces_from_cache(std::string_view cached) {
  Reader r{cached.substr(CACHE_HEADER)};
  std::string_view key = r.get_string();
  std::vector<std::unique_ptr<Face>> faces;
  for (size_t at = key.find("\nface "); r.ok && at != std::string_view::npos; at = key.find("\nface ", at + 1)) {
    auto line = key.substr(at + 6);
    line = line.substr(0, line.find('\n'));
    auto face = face_of_stamp(line);
    faces.push_back(face ? Face::open(*face) : nullptr);
  }
  if (faces.size() != 2 || !faces[0]) return false;
  cjk_file_ = std::move(faces[0]);
  mono_file_ = std::move(faces[1]);
  cjk_ = cjk_file_->face;
  mono_.reset();
  if (mono_file_) mono_ = mono_file_->face;
  if (cache_key() == key) return true;
  cjk_.reset();
  mono_.reset();
  cjk_file_.reset();
  mono_file_.reset();
  return false;
}

bool Fonts::load_cache(std::string_view cached, const std::vector<uint16_t>& wanted) {
  Reader r{cached.substr(CACHE_HEADER)};
  if (r.get_string() != cache_key()) return false;

  std::vector<std::unique_ptr<Face>> fallbacks;
  for (uint32_t n = r.get_count(4), i = 0; r.ok && i < n; ++i) {
    auto face = face_of_stamp(r.get_string());
    auto opened = face ? Face::open(*face) : nullptr;
    if (!opened) return false;
    fallbacks.push_back(std::move(opened));
  }
  std::map<uint32_t, int> sources;
  std::vector<uint16_t> baked;
  for (uint32_t n = r.get_count(3), i = 0; r.ok && i < n; ++i) {
    auto cp = r.get<uint16_t>();
    auto from = r.get<int8_t>();
    if (from >= static_cast<int>(fallbacks.size()) || from < NOWHERE) return false;
    baked.push_back(cp);
    sources[cp] = from;
  }
  if (!r.ok || !std::includes(baked.begin(), baked.end(), wanted.begin(), wanted.end())) {
    // Another start's characters: baked along with these next time, up to a bound.
    if (r.ok && baked.size() <= MAX_CACHED_CHARS) {
      for (uint16_t cp : baked) {
        if (!in_start_set(cp)) tried_.insert(cp);
      }
    }
    return false;
  }

  auto tex_w = r.get<int32_t>();
  auto tex_h = r.get<int32_t>();
  auto uv_scale = r.get<ImVec2>();
  auto uv_white = r.get<ImVec2>();
  auto lines = r.get_bytes(sizeof atlas_->TexUvLines);
  std::vector<ImFont*> fonts;
  struct FontsGone {
    std::vector<ImFont*>& fonts;
    ~FontsGone() {
      for (ImFont* f : fonts) IM_DELETE(f);
    }
  } gone{fonts};
  for (uint32_t n = r.get_count(16), i = 0; r.ok && i < n; ++i) {
    auto* f = IM_NEW(ImFont)();
    fonts.push_back(f);
    f->FontSize = r.get<float>();
    f->Ascent = r.get<float>();
    f->Descent = r.get<float>();
    f->FallbackChar = r.get<ImWchar>();
    uint32_t count = r.get_count(sizeof(ImFontGlyph));
    auto glyphs = r.get_bytes(sizeof(ImFontGlyph) * uint64_t{count});
    if (!r.ok || count == 0) return false;
    f->Glyphs.resize(static_cast<int>(count));
    std::memcpy(f->Glyphs.Data, glyphs.data(), glyphs.size());
  }
  std::array<int32_t, TEXT_STYLES.size()> styled{};
  for (auto& index : styled) {
    index = r.get<int32_t>();
    if (index < 0 || static_cast<size_t>(index) >= fonts.size()) return false;
  }
  if (!r.ok || tex_w <= 0 || tex_h <= 0 || tex_w > (1 << 15) || tex_h > (1 << 15)) return false;
  auto pixels = r.get_bytes(static_cast<uint64_t>(tex_w) * static_cast<uint64_t>(tex_h));
  if (!r.ok || !r.in.empty()) return false;
  for (ImFont* f : fonts) {
    for (const ImFontGlyph& g : f->Glyphs) {
      if (g.U0 < 0 || g.V0 < 0 || g.U1 > 1 || g.V1 > 1) return false;
    }
  }

  ImFontAtlas* atlas = atlas_;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->TexWidth = tex_w;
  atlas->TexHeight = tex_h;
  atlas->TexUvScale = uv_scale;
  atlas->TexUvWhitePixel = uv_white;
  std::memcpy(atlas->TexUvLines, lines.data(), lines.size());
  atlas->TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(pixels.size()));
  std::memcpy(atlas->TexPixelsAlpha8, pixels.data(), pixels.size());
  for (ImFont* f : fonts) {
    f->ContainerAtlas = atlas;
    f->BuildLookupTable();
    atlas->Fonts.push_back(f);
  }
  for (size_t i = 0; i < styled.size(); ++i) fonts_[i] = fonts[static_cast<size_t>(styled[i])];
  fonts.clear();
  atlas->TexReady = true;
  fallbacks_ = std::move(fallbacks);
  // The characters asked for by earlier starts are kept through later rebuilds, and
  // those no face has are not asked for again.
  for (auto& [cp, from] : sources) {
    if (in_start_set(static_cast<uint16_t>(cp))) continue;
    source_[cp] = from;
    tried_.insert(cp);
  }
  return true;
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
