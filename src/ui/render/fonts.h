#pragma once
// Fonts and look of the whole interface. All texts are Chinese and ImGui's own font has
// no CJK glyphs: a CJK face found through the platform is baked for a common range at
// start, and characters seen in drawn text are added between frames, from the face the
// system offers for each character the CJK face lacks (Greek, Hebrew, Arabic ...). A
// character no installed face has is drawn as a box. The bake at start is kept in the
// user's cache folder and read back at the next start while nothing it was made of
// changed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fonts.h"

struct ImFont;
struct ImFontAtlas;
struct ImGuiStyle;

namespace vorrel {

enum class TextStyle { Small, Body, Button, Monospace, Heading };

struct TextStyleSpec {
  TextStyle style;
  float size;  // points, before zoom
  bool monospace;
};

inline constexpr std::array<TextStyleSpec, 5> TEXT_STYLES = {{
    {TextStyle::Small, 10.5f, false},
    {TextStyle::Body, 13.5f, false},
    {TextStyle::Button, 13.5f, false},
    {TextStyle::Monospace, 12.5f, true},
    {TextStyle::Heading, 19.0f, false},
}};

// Spacing and shape of both themes, in points; the ones ImGui has no field for are
// read by the widgets from here.
inline constexpr float INTERACT_WIDTH = 44, INTERACT_HEIGHT = 22;
inline constexpr float MENU_MARGIN = 8;
inline constexpr float SCROLLBAR_INNER_MARGIN = 5;

// CJK families tried in this order; the first one installed is used.
inline constexpr std::array<const char*, 4> CJK_FAMILIES = {"Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei",
                                                            "Droid Sans Fallback"};
// The monospace face; CJK fills in what it lacks.
inline constexpr std::array<const char*, 2> MONO_FAMILIES = {"DejaVu Sans Mono", "Noto Sans Mono"};

// The fonts of the interface and the atlas they are baked into: the current ImGui
// context's, or one of their own that a context is then created with. UI thread once
// the atlas belongs to a context. The ImFont pointers are valid until the next
// rebuild: look them up each frame.
class Fonts {
 public:
  Fonts();
  ~Fonts();
  Fonts(Fonts&&) noexcept;
  Fonts& operator=(Fonts&&) noexcept;

  // setup_fonts: finds the faces and builds the current context's atlas for
  // `pixels_per_point`. Never fails: with no CJK face the atlas holds ImGui's default
  // font.
  void setup(float pixels_per_point);
  // The same into an atlas of its own, with no ImGui context about, so that the bake
  // can run on another thread while the window starts; the context is then created
  // with atlas() and apply_to_context() is called on the UI thread. The bake is read
  // from the cache folder (set_cache_dir, by default the user's) when one made of the
  // same faces, sizes and at least these characters is there, and kept there otherwise.
  void setup_detached(float pixels_per_point);
  // Where setup_detached keeps its bake; none: nowhere. Before setup_detached.
  void set_cache_dir(std::optional<std::filesystem::path> dir);
  // Whether the last bake was read from the cache.
  bool baked_from_cache() const { return from_cache_; }
  ImFontAtlas* atlas() const { return atlas_; }
  // Makes the current context draw in these fonts at their scale. UI thread.
  void apply_to_context();
  // Remembers the characters of `text` that the atlas lacks, for the next rebuild.
  void note_text(std::string_view text);
  void set_pixels_per_point(float pixels_per_point);
  // Between frames: rebuilds when new characters or a new scale are wanted. True when
  // the atlas changed and its texture has to be uploaded again.
  bool rebuild_if_needed();
  // Characters or a scale are waiting for the next rebuild (one more frame is due).
  bool rebuild_pending() const { return dirty_; }

  ImFont* get(TextStyle style) const;
  const std::optional<platform::FontFace>& cjk_face() const { return cjk_; }
  // The faces taken for characters the CJK face lacks, in the order they were found.
  std::vector<platform::FontFace> fallback_faces() const;
  float pixels_per_point() const { return ppp_; }
  // Characters asked for since start that the faces have (after a rebuild: in the atlas).
  size_t extra_glyph_count() const { return extra_.size(); }

  // A face and what the checks of its characters need.
  struct Face;

 private:
  void find_faces(float pixels_per_point);
  // Which face each character asked for comes from (the system is asked for those the
  // faces at hand lack).
  void assign_sources();
  void build();
  void bake();
  void after_bake();
  std::string cache_key() const;
  std::vector<uint16_t> wanted_chars() const;
  bool faces_from_cache(std::string_view cached);
  bool load_cache(std::string_view cached, const std::vector<uint16_t>& wanted);
  void save_cache(const std::vector<uint16_t>& wanted) const;

  std::unique_ptr<ImFontAtlas> own_atlas_;
  ImFontAtlas* atlas_ = nullptr;
  std::optional<platform::FontFace> cjk_, mono_;
  std::unique_ptr<Face> cjk_file_, mono_file_;
  std::vector<std::unique_ptr<Face>> fallbacks_;
  // Each character asked for: the fallback face it comes from, PRIMARY (the CJK face),
  // or NOWHERE.
  std::map<uint32_t, int> source_;
  float ppp_ = 1;
  bool dirty_ = false;
  bool from_cache_ = false;
  std::optional<std::filesystem::path> cache_dir_;
  bool cache_dir_set_ = false;
  std::set<uint32_t> extra_, tried_;
  std::vector<uint16_t> ranges_;
  std::vector<std::vector<uint16_t>> fallback_ranges_;
  std::vector<int> box_rects_;
  std::array<ImFont*, TEXT_STYLES.size()> fonts_{};
};

// The widgets draw in these fonts (by size) and every text they draw is noted for the
// next rebuild; nullptr stops both. UI thread.
void paint_with_fonts(Fonts* fonts);

// The light or dark colours (dark when set); sizes and radii are left alone.
void apply_theme(bool dark);
// Sets the spacings and radii that both themes share.
void apply_style_settings(ImGuiStyle& style);
// The zoom that the `ui_scale` setting gives: the setting itself unless it is within
// float epsilon of 1 or not a number, then 1.
float zoom_from_ui_scale(float ui_scale);

}  // namespace vorrel
