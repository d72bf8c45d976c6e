#pragma once
// The program's vector icons, computed from fractions of the rectangle they fill, so
// they follow the zoom and any button size. UI thread only.
#include <vector>

#include "ui/paint/painter.h"

namespace vorrel {

// Adds the shapes of `icon` inside `rect`: strokes and most fills in `color`; `Copy`
// and `AiGlyph` cut shapes out in `background`.
void paint_icon(Painter& painter, Rect rect, Icon icon, Color color, Color background);

// The stroke of an icon drawn into `rect`: max(min(w, h) / 14, 1).
float icon_stroke_width(Rect rect);

struct IconContext {
  Painter& painter;
  Rect rect;
  float stroke;
  Color color;
};
// One segment in unit coordinates of the icon rectangle, with the icon stroke.
void icon_line(const IconContext& ctx, float x1, float y1, float x2, float y2);

// 25 points of a cubic Bezier curve, t = i/24.
std::vector<ImVec2> cubic_bezier_points(ImVec2 p0, ImVec2 p1, ImVec2 p2, ImVec2 p3);
// n + 1 points centre + (rx cos θi, ry sin θi), θi = start + i·sweep/n.
std::vector<ImVec2> arc_points(ImVec2 centre, float rx, float ry, float start, float sweep, int n);
// The same points with θi = start + (i/n)·sweep (the running-task indicator).
std::vector<ImVec2> spinner_arc_points(ImVec2 centre, float r, float start, float sweep, int n);

// The icon of an entry kind: Text, Image, Folder.
Icon kind_icon(int kind_value);

}  // namespace vorrel
