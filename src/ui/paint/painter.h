#pragma once
// The thin layer every widget draws through. It adds shapes to an ImDrawList and,
// while a test has a record active, also writes down what was drawn (text runs, icons,
// rectangles, clickable areas with their ids), so tests can check what a user would
// see without looking at pixels. UI thread only.
#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ImVec2 lives in the global namespace, so its comparison does too.
inline bool operator==(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

namespace vorrel {

enum class Icon : uint8_t {
  Trash,
  Maximize,
  Close,
  Copy,
  OpenLink,
  AiGlyph,
  Pin,
  Settings,
  TaskList,
  Text,
  Image,
  Folder,
  Document,
  Search,
  Theme,
  Eye,
  EyeOff,
  Power,
  PowerOff,
  Rule,
  Refresh,
  PasteBack,
  Chat,
  Question,
  Chevron,
  SidePanel,
  ExpandWindow,
  More,
  Agent,
  ClaudeCode,
  OpenCode,
};
inline constexpr int ICON_COUNT = 31;

struct Rect {
  ImVec2 min;
  ImVec2 max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  ImVec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
  bool contains(ImVec2 p) const { return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y; }
  Rect shrink(float d) const { return {{min.x + d, min.y + d}, {max.x - d, max.y - d}}; }
  Rect expand(float d) const { return shrink(-d); }
  bool operator==(const Rect&) const = default;
};

// Colours are ImGui's packed RGBA (IM_COL32).
using Color = ImU32;
Color rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
uint8_t red(Color c);
uint8_t green(Color c);
uint8_t blue(Color c);
uint8_t alpha(Color c);
// All four channels multiplied by f and rounded.
Color scale_color(Color c, float f);
// a composed over b: a + b × (255 − alpha of a) ÷ 255 per channel, alpha 255.
Color color_over(Color a, Color b);

enum class OpKind : uint8_t {
  Line,
  Polyline,
  RectFilled,
  RectStroke,
  Circle,
  CircleFilled,
  Polygon,
  Text,
  Icon,
  Image,
  Hit
};

// One drawn thing as a test sees it.
struct PaintOp {
  OpKind kind = OpKind::Line;
  Rect rect;  // bounds (line ends, rectangle, text box, icon rect, hit area)
  Color color = 0;
  Color background = 0;  // icons: the cut-out colour
  float width = 0;       // stroke width
  float rounding = 0;
  ImDrawFlags corners = 0;
  std::vector<ImVec2> points;  // polylines and polygons
  bool closed = false;
  ImVec2 center;
  float radius = 0;
  std::string text;                // text runs; the id salt of a hit area
  std::vector<std::string> lines;  // a wrapped label: its lines as drawn
  float font_size = 0;
  Icon icon = Icon::Trash;
  int64_t item_id = 0;  // hit areas of list rows
  ImTextureID texture = nullptr;
  bool in_icon = false;  // a shape that belongs to the icon drawn last
};

struct PaintRecord {
  std::vector<PaintOp> ops;
  void clear() { ops.clear(); }
  // Helpers for tests.
  std::vector<const PaintOp*> of_kind(OpKind k) const;
  const PaintOp* find_text(std::string_view text) const;
  bool has_text(std::string_view text) const { return find_text(text) != nullptr; }
  // Text runs that contain `part`.
  std::vector<const PaintOp*> texts_containing(std::string_view part) const;
  const PaintOp* find_icon(Icon icon) const;
  std::vector<const PaintOp*> icons(Icon icon) const;
  // The last hit area registered under (salt, item id).
  const PaintOp* find_hit(std::string_view salt, int64_t item_id = 0) const;
};

// The record that painters write to, none outside tests.
PaintRecord* active_paint_record();
void set_active_paint_record(PaintRecord* record);

class Painter {
 public:
  explicit Painter(ImDrawList* list) : list_(list) {}
  // The current window's draw list.
  static Painter current();

  ImDrawList* draw_list() const { return list_; }
  Rect clip_rect() const;

  void line(ImVec2 a, ImVec2 b, Color c, float width);
  void polyline(const std::vector<ImVec2>& pts, Color c, bool closed, float width);
  void rect_filled(Rect r, Color c, float rounding = 0, ImDrawFlags corners = ImDrawFlags_RoundCornersAll);
  // Square corners; the stroke's outer edge lies on the rectangle's edge.
  void rect_stroke_inside(Rect r, Color c, float width);
  void circle(ImVec2 center, float radius, Color c, float width);
  void circle_filled(ImVec2 center, float radius, Color c);
  // A convex polygon, filled.
  void polygon_filled(const std::vector<ImVec2>& pts, Color c);
  void triangle_filled(ImVec2 a, ImVec2 b, ImVec2 c, Color col);
  // Text at `pos` (its top-left corner) in the UI font at `size` points.
  void text(ImVec2 pos, float size, Color c, std::string_view s);
  // The texture's part from uv0 to uv1 (the whole by default) drawn into r; the
  // record keeps the two corners in `points`.
  void image(ImTextureID tex, Rect r, ImVec2 uv0 = {0, 0}, ImVec2 uv1 = {1, 1});

  // Records an icon drawn into r (the shapes follow) and a clickable area.
  void note_icon(Rect r, Icon icon, Color fg, Color bg);
  static void note_hit(Rect r, std::string_view salt, int64_t item_id);

 private:
  void record(PaintOp op);
  ImDrawList* list_;
};

// The font that text of a size is drawn in (ImGui's current font when unset) and the
// one observer of every drawn text (the font atlas adds the glyphs it lacks).
void set_font_resolver(ImFont* (*resolver)(float size));
void set_text_observer(void (*observer)(std::string_view text));
// The font text of `size` points is drawn in.
ImFont* ui_font(float size);
// Text that ImGui draws itself (labels, text fields) is reported here before it is drawn.
void observe_text(std::string_view text);

// Text measurement and cutting in the UI font at a given size.
ImVec2 text_size(float size, std::string_view s);
// The text's first line cut to fit `max_width`, ending in "…" when anything was cut
// (cut at any character).
std::string fit_text(float size, std::string_view s, float max_width);

}  // namespace vorrel
