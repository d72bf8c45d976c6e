/*
 * Drawing calls go straight to ImGui's draw list, and the same calls are copied as plain data into
 * a record when one is active. The record, the icon flag, the font resolver and the text observer
 * are file-wide globals, so every Painter shares them and a Painter itself holds just its list
 * pointer. An icon is noted first and its shapes are drawn after it, which is how they get marked
 * as parts of it. Measuring, cutting and drawing text all pick their font through the same lookup,
 * so measured widths match what is drawn.
 */
#include "ui/paint/painter.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace vorrel {

namespace {

// Borrowed, not owned: the record must outlive the time it is active. Null turns recording off.
PaintRecord* g_record = nullptr;
// Shapes added between note_icon and the next non-icon op belong to that icon.
bool g_in_icon = false;

ImFont* (*g_font_resolver)(float) = nullptr;
void (*g_text_observer)(std::string_view) = nullptr;

// Rounds before clamping, so 127.5 becomes 128, and values outside 0 to 255 stop at the ends
// instead of wrapping in the cast.
uint8_t clamp_channel(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Starts from the first point, not from zero, so the origin is not pulled into the bounds. No
// points give a zero rectangle.
Rect bounds_of(const std::vector<ImVec2>& pts) {
  if (pts.empty()) return {};
  Rect r{pts[0], pts[0]};
  for (const auto& p : pts) {
    r.min.x = std::min(r.min.x, p.x);
    r.min.y = std::min(r.min.y, p.y);
    r.max.x = std::max(r.max.x, p.x);
    r.max.y = std::max(r.max.y, p.y);
  }
  return r;
}

}  // namespace

Color rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return IM_COL32(r, g, b, a); }
// The cast keeps the low 8 bits after the shift, which drops the other channels.
uint8_t red(Color c) { return static_cast<uint8_t>(c >> IM_COL32_R_SHIFT); }
uint8_t green(Color c) { return static_cast<uint8_t>(c >> IM_COL32_G_SHIFT); }
uint8_t blue(Color c) { return static_cast<uint8_t>(c >> IM_COL32_B_SHIFT); }
uint8_t alpha(Color c) { return static_cast<uint8_t>(c >> IM_COL32_A_SHIFT); }

Color scale_color(Color c, float f) {
  return rgb(clamp_channel(red(c) * f), clamp_channel(green(c) * f), clamp_channel(blue(c) * f),
             clamp_channel(alpha(c) * f));
}

// Expects `a` with its alpha already multiplied in, and treats `b` as opaque. With red 128 and
// alpha 128 over red 100, ia is 127 and the result is 128 + 100 × 127 / 255 = 177, the division
// rounding down. The cap at 255 catches channels of `a` larger than its alpha allows.
Color color_over(Color a, Color b) {
  const unsigned ia = 255 - alpha(a);
  auto ch = [&](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::min(255u, x + y * ia / 255)); };
  return rgb(ch(red(a), red(b)), ch(green(a), green(b)), ch(blue(a), blue(b)), 255);
}

// The pointers returned here and by the finders below point into `ops`: adding an op or clearing
// the record can invalidate them.
std::vector<const PaintOp*> PaintRecord::of_kind(OpKind k) const {
  std::vector<const PaintOp*> out;
  for (const auto& op : ops)
    if (op.kind == k) out.push_back(&op);
  return out;
}

const PaintOp* PaintRecord::find_text(std::string_view text) const {
  for (const auto& op : ops)
    if (op.kind == OpKind::Text && op.text == text) return &op;
  return nullptr;
}

std::vector<const PaintOp*> PaintRecord::texts_containing(std::string_view part) const {
  std::vector<const PaintOp*> out;
  for (const auto& op : ops)
    if (op.kind == OpKind::Text && op.text.find(part) != std::string::npos) out.push_back(&op);
  return out;
}

const PaintOp* PaintRecord::find_icon(Icon icon) const {
  for (const auto& op : ops)
    if (op.kind == OpKind::Icon && op.icon == icon) return &op;
  return nullptr;
}

std::vector<const PaintOp*> PaintRecord::icons(Icon icon) const {
  std::vector<const PaintOp*> out;
  for (const auto& op : ops)
    if (op.kind == OpKind::Icon && op.icon == icon) out.push_back(&op);
  return out;
}

const PaintOp* PaintRecord::find_hit(std::string_view salt, int64_t item_id) const {
  const PaintOp* found = nullptr;
  for (const auto& op : ops)
    if (op.kind == OpKind::Hit && op.text == salt && op.item_id == item_id) found = &op;
  return found;
}

PaintRecord* active_paint_record() { return g_record; }
void set_active_paint_record(PaintRecord* record) { g_record = record; }

Painter Painter::current() { return Painter(ImGui::GetWindowDrawList()); }

Rect Painter::clip_rect() const { return {list_->GetClipRectMin(), list_->GetClipRectMax()}; }

void Painter::record(PaintOp op) {
  if (!g_record) return;
  // Text, an image or a hit area ends the icon's run of shapes; lines, rectangles, circles and
  // polygons leave it open.
  if (op.kind == OpKind::Text || op.kind == OpKind::Image || op.kind == OpKind::Hit) g_in_icon = false;
  op.in_icon = g_in_icon && op.kind != OpKind::Icon;
  g_record->ops.push_back(std::move(op));
}

void Painter::line(ImVec2 a, ImVec2 b, Color c, float width) {
  list_->AddLine(a, b, c, width);
  // Checked here as well as in record(), so that without a record no op is built and no points or
  // strings are copied.
  if (g_record) record({.kind = OpKind::Line, .rect = {a, b}, .color = c, .width = width});
}

void Painter::polyline(const std::vector<ImVec2>& pts, Color c, bool closed, float width) {
  list_->AddPolyline(pts.data(), static_cast<int>(pts.size()), c, closed ? ImDrawFlags_Closed : 0, width);
  if (g_record)
    record({.kind = OpKind::Polyline,
            .rect = bounds_of(pts),
            .color = c,
            .width = width,
            .points = pts,
            .closed = closed});
}

void Painter::rect_filled(Rect r, Color c, float rounding, ImDrawFlags corners) {
  // ImGui reads corner flags of 0 as all corners, so square corners are asked for explicitly. The
  // record keeps the caller's flags.
  list_->AddRectFilled(r.min, r.max, c, rounding, rounding > 0 ? corners : ImDrawFlags_RoundCornersNone);
  if (g_record) record({.kind = OpKind::RectFilled, .rect = r, .color = c, .rounding = rounding, .corners = corners});
}

void Painter::rect_stroke_inside(Rect r, Color c, float width) {
  // ImGui centres a stroke on its path, so the path moves in by half the width. For a side from 0
  // to 10 and width 2 it runs from 1 to 9, and the ink covers 0 to 2 and 8 to 10.
  const float h = width * 0.5f;
  list_->PathRect({r.min.x + h, r.min.y + h}, {r.max.x - h, r.max.y - h});
  list_->PathStroke(c, ImDrawFlags_Closed, width);
  if (g_record) record({.kind = OpKind::RectStroke, .rect = r, .color = c, .width = width});
}

void Painter::circle(ImVec2 center, float radius, Color c, float width) {
  list_->AddCircle(center, radius, c, 0, width);
  if (g_record)
    record({.kind = OpKind::Circle,
            .rect = {{center.x - radius, center.y - radius}, {center.x + radius, center.y + radius}},
            .color = c,
            .width = width,
            .center = center,
            .radius = radius});
}

void Painter::circle_filled(ImVec2 center, float radius, Color c) {
  list_->AddCircleFilled(center, radius, c);
  if (g_record)
    record({.kind = OpKind::CircleFilled,
            .rect = {{center.x - radius, center.y - radius}, {center.x + radius, center.y + radius}},
            .color = c,
            .center = center,
            .radius = radius});
}

void Painter::polygon_filled(const std::vector<ImVec2>& pts, Color c) {
  list_->AddConvexPolyFilled(pts.data(), static_cast<int>(pts.size()), c);
  if (g_record) record({.kind = OpKind::Polygon, .rect = bounds_of(pts), .color = c, .points = pts, .closed = true});
}

// Recorded as a Polygon op with three points.
void Painter::triangle_filled(ImVec2 a, ImVec2 b, ImVec2 c, Color col) { polygon_filled({a, b, c}, col); }

void Painter::text(ImVec2 pos, float size, Color c, std::string_view s) {
  // Comes before AddText so that the observer sees the text first, with or without a record.
  if (g_text_observer) g_text_observer(s);
  list_->AddText(ui_font(size), size, pos, c, s.data(), s.data() + s.size());
  if (g_record) {
    ImVec2 sz = text_size(size, s);
    record({.kind = OpKind::Text,
            .rect = {pos, {pos.x + sz.x, pos.y + sz.y}},
            .color = c,
            .text = std::string(s),
            .font_size = size});
  }
}

void Painter::image(ImTextureID tex, Rect r, ImVec2 uv0, ImVec2 uv1) {
  list_->AddImage(tex, r.min, r.max, uv0, uv1);
  if (g_record) record({.kind = OpKind::Image, .rect = r, .points = {uv0, uv1}, .texture = tex});
}

void Painter::note_icon(Rect r, Icon icon, Color fg, Color bg) {
  if (!g_record) return;
  // Pushed directly, and the flag is set afterwards, so the shapes that follow are marked but the
  // icon op itself is not.
  g_record->ops.push_back({.kind = OpKind::Icon, .rect = r, .color = fg, .background = bg, .icon = icon});
  g_in_icon = true;
}

void Painter::note_hit(Rect r, std::string_view salt, int64_t item_id) {
  if (!g_record) return;
  g_in_icon = false;
  g_record->ops.push_back({.kind = OpKind::Hit, .rect = r, .text = std::string(salt), .item_id = item_id});
}

void set_font_resolver(ImFont* (*resolver)(float size)) { g_font_resolver = resolver; }

// A resolver may return null for a size it has no font for; ImGui's current font is then used.
ImFont* ui_font(float size) {
  if (g_font_resolver)
    if (ImFont* f = g_font_resolver(size)) return f;
  return ImGui::GetFont();
}

void set_text_observer(void (*observer)(std::string_view text)) { g_text_observer = observer; }

void observe_text(std::string_view text) {
  if (g_text_observer) g_text_observer(text);
}

ImVec2 text_size(float size, std::string_view s) {
  return ui_font(size)->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

std::string fit_text(float size, std::string_view s, float max_width) {
  // One line: what follows a line break is cut like text beyond the width.
  const size_t line_end = s.find_first_of("\r\n");
  const bool more_lines = line_end != std::string_view::npos;
  if (more_lines) s = s.substr(0, line_end);
  // Text with a line break never returns here, even if its first line fits: "abc\n" becomes "abc…"
  // when there is room.
  if (!more_lines && text_size(size, s).x <= max_width) return std::string(s);
  const float ell = text_size(size, "…").x;
  ImFont* font = ui_font(size);
  // Advances are stored for the size the font was baked at: a 28 pixel font drawn at 14 gives a
  // scale of 0.5.
  const float scale = size / font->FontSize;
  float w = 0;
  size_t i = 0;
  size_t keep = 0;
  while (i < s.size()) {
    char32_t cp = decode_utf8(s, i);
    // ImGui's characters are 16-bit here, so larger code points are measured as the replacement
    // character U+FFFD.
    float adv = font->GetCharAdvance(static_cast<ImWchar>(cp <= 0xFFFF ? cp : 0xFFFD)) * scale;
    // Room for the ellipsis is reserved at each step. With a width of 50, an ellipsis of 10 and
    // characters of 8, five fit (40 + 10) and the sixth stops the loop. `keep` moves only past
    // whole characters, so no UTF-8 sequence is split. If not even one fits, the result is the
    // ellipsis alone, which may be wider than `max_width`.
    if (w + adv + ell > max_width) break;
    w += adv;
    keep = i;
  }
  return std::string(s.substr(0, keep)) + "…";
}

}  // namespace vorrel
