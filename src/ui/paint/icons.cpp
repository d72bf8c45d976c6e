/*
 * Draws each icon from a few lines, outlines and filled shapes placed as fractions of the target
 * rectangle, so one description serves every size. paint_icon works out the measures once in a
 * Geo, reports the icon to the painter and then draws the case for it. Curves are first sampled
 * into point lists by the helpers, then handed over as polylines or polygons. Shapes are painted
 * in order and later ones cover earlier ones, which the icons that cut holes with the background
 * colour rely on.
 */
#include "ui/paint/icons.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorrel {

namespace {

constexpr float PI = std::numbers::pi_v<float>;

// Measures shared by the shapes of one icon: corner, size, centre, shorter side `m` and stroke
// width `s`. p() maps fractions to pixels: in a 28 by 28 rectangle at (10,20), p(0.5, 0.25) is
// (24,27).
struct Geo {
  float x0, y0, w, h, cx, cy, m, s;
  ImVec2 p(float a, float b) const { return {x0 + a * w, y0 + b * h}; }
};

// A piece of a ray from `c`, between the radii r1 and r2. With y pointing down, angle 0 is to the
// right and growing angles turn clockwise on the screen.
void polar_line(Painter& pt, ImVec2 c, float r1, float r2, float theta, Color col, float width) {
  ImVec2 d{std::cos(theta), std::sin(theta)};
  pt.line({c.x + r1 * d.x, c.y + r1 * d.y}, {c.x + r2 * d.x, c.y + r2 * d.y}, col, width);
}

// The two lines form the tail: straight down from the bottom edge at 0.62, then slanting back up
// to it. The middle of the box stays free for what the caller adds.
void chat_bubble(const IconContext& ctx, const Geo& g) {
  ctx.painter.rect_stroke_inside({g.p(0.18f, 0.2f), g.p(0.82f, 0.62f)}, ctx.color, g.s);
  icon_line(ctx, 0.34f, 0.62f, 0.34f, 0.8f);
  icon_line(ctx, 0.34f, 0.8f, 0.5f, 0.62f);
}

void eye(const IconContext& ctx, const Geo& g) {
  std::vector<ImVec2> upper, lower;
  upper.reserve(13);
  lower.reserve(13);
  for (int k = 0; k <= 12; ++k) {
    float x = g.x0 + (0.2f + 0.05f * static_cast<float>(k)) * g.w;
    // t runs from -1 to 1 while x runs from 0.2 to 0.8 of the width, so each lid is half an
    // ellipse. At k = 6 the lids are 0.2 of the height from the centre; at both ends they meet.
    float t = static_cast<float>(k) / 6.0f - 1.0f;
    // Rounding could push the difference just below 0 at the ends, and the root would then be NaN.
    float d = 0.2f * g.h * std::sqrt(std::max(0.0f, 1.0f - t * t));
    upper.push_back({x, g.cy - d});
    lower.push_back({x, g.cy + d});
  }
  ctx.painter.polyline(upper, ctx.color, false, g.s);
  ctx.painter.polyline(lower, ctx.color, false, g.s);
  ctx.painter.circle_filled({g.cx, g.cy}, 0.09f * g.w, ctx.color);
}

void power(const IconContext& ctx, const Geo& g) {
  const float r = 0.3f * g.m;
  // Begins 0.62 rad past the top and stops 0.62 rad before it, leaving a gap of 1.24 rad, about 71
  // degrees, for the bar drawn next.
  ctx.painter.polyline(arc_points({g.cx, g.cy}, r, r, 0.62f - PI / 2, 2 * PI - 1.24f, 14), ctx.color, false, g.s);
  ctx.painter.line({g.cx, g.cy - 1.25f * r}, {g.cx, g.cy - 0.15f * r}, ctx.color, g.s);
}

void slash(const IconContext& ctx) { icon_line(ctx, 0.22f, 0.78f, 0.78f, 0.22f); }

// Every measure follows the height, so a wide rectangle does not stretch the glyph. The circle and
// the notch are painted in `bg` over the body; they look like holes only if that is the colour
// behind the icon.
void ai_glyph(const IconContext& ctx, const Geo& g, Color bg) {
  const float h = g.h, cx = g.cx, cy = g.cy;
  const float b = 0.3211765f * h;
  const ImVec2 T{cx, cy - 0.42f * h};
  const ImVec2 R{cx + b, cy + 0.42f * h};
  const ImVec2 L{cx - b, cy + 0.42f * h};
  auto right = cubic_bezier_points(T, {cx + 0.0642353f * h, cy - 0.2688f * h}, {cx + b, cy + 0.042f * h}, R);
  auto left = cubic_bezier_points(L, {cx - b, cy + 0.042f * h}, {cx - 0.0642353f * h, cy - 0.2688f * h}, T);
  std::vector<ImVec2> poly;
  // 25 points down the right side, the left foot, and 25 points back up: 51. The outline runs in
  // one direction, top to right foot to left foot to top.
  poly.reserve(51);
  poly.insert(poly.end(), right.begin(), right.end());
  poly.push_back(L);
  poly.insert(poly.end(), left.begin(), left.end());
  ctx.painter.polygon_filled(poly, ctx.color);
  ctx.painter.circle_filled({cx, cy - 0.084f * h}, 0.1008f * h, bg);
  // Cut to whole pixels: a height of 28 gives 1.66 and so 1, a height of 16 gives 0.95 and so
  // square corners.
  const float radius = static_cast<float>(std::clamp(static_cast<int>(0.059136f * h), 0, 255));
  // Reaches below the body's base at 0.42 of the height, so the notch is open at the bottom; only
  // its top corners are rounded.
  ctx.painter.rect_filled({{cx - 0.0924f * h, cy + 0.1176f * h}, {cx + 0.0924f * h, cy + 0.6048f * h}}, bg, radius,
                          ImDrawFlags_RoundCornersTop);
}

}  // namespace

// A shorter side of 28 gives a stroke of 2; one of 10 would give 0.71 and is raised to 1, so small
// icons do not fade.
float icon_stroke_width(Rect rect) { return std::max(std::min(rect.width(), rect.height()) / 14.0f, 1.0f); }

void icon_line(const IconContext& ctx, float x1, float y1, float x2, float y2) {
  const Rect& r = ctx.rect;
  ctx.painter.line({r.min.x + x1 * r.width(), r.min.y + y1 * r.height()},
                   {r.min.x + x2 * r.width(), r.min.y + y2 * r.height()}, ctx.color, ctx.stroke);
}

// Samples the curve at 25 evenly spaced parameter values, both ends included. The points are not
// evenly spaced along its length.
std::vector<ImVec2> cubic_bezier_points(ImVec2 p0, ImVec2 p1, ImVec2 p2, ImVec2 p3) {
  std::vector<ImVec2> out;
  out.reserve(25);
  for (int i = 0; i <= 24; ++i) {
    float t = static_cast<float>(i) / 24.0f, u = 1 - t;
    float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    out.push_back({a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
  }
  // The ends are set exactly, so rounding in the weighted sums cannot open a gap to the shapes
  // that share these points.
  out.front() = p0;
  out.back() = p3;
  return out;
}

// Gives n + 1 points for n segments, both ends included. n must be at least 1, since 0 would
// divide 0 by 0 and yield NaN. Angles are in radians and a positive sweep runs clockwise on the
// screen.
std::vector<ImVec2> arc_points(ImVec2 centre, float rx, float ry, float start, float sweep, int n) {
  std::vector<ImVec2> out;
  out.reserve(static_cast<size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    float th = start + static_cast<float>(i) * sweep / static_cast<float>(n);
    out.push_back({centre.x + rx * std::cos(th), centre.y + ry * std::sin(th)});
  }
  return out;
}

std::vector<ImVec2> spinner_arc_points(ImVec2 centre, float r, float start, float sweep, int n) {
  std::vector<ImVec2> out;
  out.reserve(static_cast<size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    // Divides before it multiplies, unlike arc_points, so the two can differ in the last bits for
    // the same arc.
    float th = start + (static_cast<float>(i) / static_cast<float>(n)) * sweep;
    out.push_back({centre.x + r * std::cos(th), centre.y + r * std::sin(th)});
  }
  return out;
}

// Kind 0 is Icon::Text and each following kind the next enumerator, so the order of Icon from Text
// onwards must keep step with the kinds. The value is not checked against a range.
Icon kind_icon(int kind_value) { return static_cast<Icon>(kind_value + static_cast<int>(Icon::Text)); }

// `background` is painted only by the icons that hide part of themselves, Copy and AiGlyph. The
// others leave what is behind them showing.
void paint_icon(Painter& pt, Rect rect, Icon icon, Color color, Color background) {
  Geo g{rect.min.x, rect.min.y, rect.width(), rect.height(), 0, 0, 0, 0};
  g.cx = g.x0 + g.w / 2;
  g.cy = g.y0 + g.h / 2;
  g.m = std::min(g.w, g.h);
  g.s = icon_stroke_width(rect);
  const ImVec2 c{g.cx, g.cy};
  pt.note_icon(rect, icon, color, background);
  IconContext ctx{pt, rect, g.s, color};
  auto L = [&](float a, float b, float x, float y) { icon_line(ctx, a, b, x, y); };
  auto box = [&](float a, float b, float x, float y) { pt.rect_stroke_inside({g.p(a, b), g.p(x, y)}, color, g.s); };
  auto poly = [&](std::initializer_list<std::pair<float, float>> pts, bool closed) {
    std::vector<ImVec2> v;
    v.reserve(pts.size());
    for (auto [a, b] : pts) v.push_back(g.p(a, b));
    pt.polyline(v, color, closed, g.s);
  };
  // The position is in fractions but the radius is in pixels, so callers scale it themselves.
  auto dot = [&](float a, float b, float r) { pt.circle_filled(g.p(a, b), r, color); };

  switch (icon) {
    case Icon::Trash:
      L(0.24f, 0.32f, 0.76f, 0.32f);
      L(0.42f, 0.25f, 0.58f, 0.25f);
      box(0.31f, 0.36f, 0.69f, 0.78f);
      L(0.44f, 0.46f, 0.44f, 0.68f);
      L(0.56f, 0.46f, 0.56f, 0.68f);
      break;
    case Icon::Maximize:
      box(0.28f, 0.28f, 0.72f, 0.72f);
      break;
    case Icon::Close:
      L(0.28f, 0.28f, 0.72f, 0.72f);
      L(0.72f, 0.28f, 0.28f, 0.72f);
      break;
    case Icon::Copy:
      box(0.34f, 0.2f, 0.78f, 0.6f);
      // Erases the part of the back sheet that the front one covers; it has to come between the
      // two outlines.
      pt.rect_filled({g.p(0.22f, 0.4f), g.p(0.66f, 0.8f)}, background);
      box(0.22f, 0.4f, 0.66f, 0.8f);
      break;
    case Icon::OpenLink:
      // Left open at the top right corner, where the arrow passes through.
      poly({{0.58f, 0.3f}, {0.24f, 0.3f}, {0.24f, 0.76f}, {0.7f, 0.76f}, {0.7f, 0.52f}}, false);
      L(0.46f, 0.54f, 0.78f, 0.22f);
      L(0.56f, 0.22f, 0.78f, 0.22f);
      L(0.78f, 0.22f, 0.78f, 0.44f);
      break;
    case Icon::AiGlyph:
      ai_glyph(ctx, g, background);
      break;
    case Icon::Pin:
      pt.circle(g.p(0.56f, 0.3f), 0.14f * g.w, color, g.s);
      L(0.48f, 0.4f, 0.3f, 0.82f);
      break;
    case Icon::Settings:
      pt.circle(c, 0.24f * g.w, color, g.s);
      // Eight teeth, 45 degrees apart and twice the stroke wide. They start just outside the
      // ring's radius, at 0.26 against 0.24 of the width.
      for (int k = 0; k < 8; ++k)
        polar_line(pt, c, 0.26f * g.w, 0.38f * g.w, static_cast<float>(k) * PI / 4, color, 2 * g.s);
      pt.circle(c, 0.1f * g.w, color, g.s);
      break;
    case Icon::TaskList:
      for (float y : {0.3f, 0.5f, 0.7f}) {
        // The last line is shorter. Comparing floats for equality works here because y comes from
        // the same literal.
        L(0.38f, y, y == 0.7f ? 0.6f : 0.78f, y);
        dot(0.26f, y, 0.04f * g.w);
      }
      break;
    case Icon::Text:
      L(0.25f, 0.3f, 0.75f, 0.3f);
      L(0.25f, 0.5f, 0.75f, 0.5f);
      L(0.25f, 0.7f, 0.58f, 0.7f);
      break;
    case Icon::Image:
      box(0.2f, 0.26f, 0.8f, 0.74f);
      dot(0.36f, 0.4f, 0.05f * g.w);
      poly({{0.26f, 0.68f}, {0.42f, 0.52f}, {0.55f, 0.63f}, {0.68f, 0.5f}, {0.76f, 0.6f}}, false);
      break;
    case Icon::Folder:
      poly({{0.22f, 0.3f}, {0.44f, 0.3f}, {0.52f, 0.38f}, {0.78f, 0.38f}, {0.78f, 0.72f}, {0.22f, 0.72f}}, true);
      break;
    case Icon::Document:
      poly({{0.24f, 0.16f}, {0.56f, 0.16f}, {0.76f, 0.36f}, {0.76f, 0.84f}, {0.24f, 0.84f}}, true);
      L(0.56f, 0.16f, 0.56f, 0.36f);
      L(0.56f, 0.36f, 0.76f, 0.36f);
      L(0.36f, 0.5f, 0.64f, 0.5f);
      L(0.36f, 0.64f, 0.46f, 0.64f);
      break;
    case Icon::Search:
      pt.circle(g.p(0.44f, 0.44f), 0.19f * g.w, color, g.s);
      L(0.58f, 0.58f, 0.76f, 0.76f);
      break;
    case Icon::Theme: {
      std::vector<ImVec2> half;
      half.reserve(14);
      half.push_back(c);
      const float r = 0.28f * g.w;
      for (int i = 0; i <= 12; ++i) {
        // From straight down through the left to straight up: 13 points which, with the centre,
        // fill the left half of the disc. The circle then outlines the whole.
        float th = PI / 2 + static_cast<float>(i) * PI / 12;
        half.push_back({g.cx + r * std::cos(th), g.cy + r * std::sin(th)});
      }
      pt.polygon_filled(half, color);
      pt.circle(c, r, color, g.s);
      break;
    }
    case Icon::Eye:
      eye(ctx, g);
      break;
    case Icon::EyeOff:
      eye(ctx, g);
      slash(ctx);
      break;
    case Icon::Power:
      power(ctx, g);
      break;
    case Icon::PowerOff:
      power(ctx, g);
      slash(ctx);
      break;
    case Icon::Rule: {
      const float r = 0.36f * g.m;
      // Each arc covers 0.33 pi and the starts are 0.5 pi apart, leaving gaps of 0.17 pi. Starting
      // at 0.085 pi centres those gaps on the horizontal and vertical axes.
      for (float start : {0.085f, 0.585f, 1.085f, 1.585f})
        pt.polyline(arc_points(c, r, r, start * PI, 0.33f * PI, 6), color, false, g.s);
      pt.circle_filled(c, 0.1224f * g.m, color);
      break;
    }
    case Icon::Refresh: {
      const ImVec2 C{g.cx, g.y0 + 0.52f * g.h};
      const float r = 0.3f * g.m;
      // About -58.5 and 238.5 degrees: a sweep of 297 that leaves a gap of 63 degrees centred on
      // the top.
      const float a0 = -1.0207963f, a1 = 4.162389f;
      pt.polyline(arc_points(C, r, r, a0, a1 - a0, 24), color, false, g.s);
      // `n` points outwards at the arc's end `E`, `t` onwards along the arc. The arrowhead's tip
      // lies one radius ahead along `t`, and its base, also one radius wide, straddles the ring.
      const ImVec2 n{std::cos(a1), std::sin(a1)};
      const ImVec2 t{-std::sin(a1), std::cos(a1)};
      const ImVec2 E{C.x + r * n.x, C.y + r * n.y};
      pt.triangle_filled({E.x + r * t.x, E.y + r * t.y}, {E.x + 0.5f * r * n.x, E.y + 0.5f * r * n.y},
                         {E.x - 0.5f * r * n.x, E.y - 0.5f * r * n.y}, color);
      break;
    }
    case Icon::PasteBack: {
      poly({{0.28f, 0.28f}, {0.74f, 0.28f}, {0.74f, 0.72f}, {0.28f, 0.72f}}, false);
      const ImVec2 tip = g.p(0.28f, 0.28f);
      // The vertical offset is taken from the width as well, so the arrowhead keeps its angle in a
      // rectangle that is not square.
      pt.line({g.x0 + 0.43f * g.w, tip.y - 0.1125f * g.w}, tip, color, g.s);
      pt.line({g.x0 + 0.43f * g.w, tip.y + 0.1125f * g.w}, tip, color, g.s);
      break;
    }
    case Icon::Chat:
      chat_bubble(ctx, g);
      for (float x : {0.34f, 0.5f, 0.66f}) dot(x, 0.41f, 0.045f * g.w);
      break;
    case Icon::Question: {
      chat_bubble(ctx, g);
      const ImVec2 q = g.p(0.5f, 0.41f);
      const float r = 0.13f * g.w;
      std::vector<ImVec2> hook;
      hook.reserve(13);
      for (int k = 0; k <= 12; ++k) {
        // From 0.95 pi down to -0.3 pi, that is from the left over the top to the lower right. The
        // sine is subtracted below because y grows downwards.
        float phi = (0.95f - 1.25f * static_cast<float>(k) / 12.0f) * PI;
        hook.push_back({q.x + r * std::cos(phi), q.y - r * std::sin(phi)});
      }
      pt.polyline(hook, color, false, g.s);
      L(0.5f, 0.47f, 0.5f, 0.51f);
      dot(0.5f, 0.57f, 0.035f * g.w);
      break;
    }
    case Icon::Chevron:
      L(0.4f, 0.26f, 0.62f, 0.5f);
      L(0.62f, 0.5f, 0.4f, 0.74f);
      break;
    case Icon::SidePanel:
      box(0.2f, 0.26f, 0.8f, 0.74f);
      L(0.58f, 0.26f, 0.58f, 0.74f);
      break;
    case Icon::ExpandWindow:
      // Four arrows of three lines each: a diagonal shaft ending at a corner of the 0.26 to 0.74
      // square, then two barbs running back along its sides.
      L(0.37312f, 0.37312f, 0.26f, 0.26f);
      L(0.26f, 0.26f, 0.4014f, 0.26f);
      L(0.26f, 0.26f, 0.26f, 0.4014f);
      L(0.62688f, 0.37312f, 0.74f, 0.26f);
      L(0.74f, 0.26f, 0.74f, 0.4014f);
      L(0.74f, 0.26f, 0.5986f, 0.26f);
      L(0.37312f, 0.62688f, 0.26f, 0.74f);
      L(0.26f, 0.74f, 0.26f, 0.5986f);
      L(0.26f, 0.74f, 0.4014f, 0.74f);
      L(0.62688f, 0.62688f, 0.74f, 0.74f);
      L(0.74f, 0.74f, 0.5986f, 0.74f);
      L(0.74f, 0.74f, 0.74f, 0.5986f);
      break;
    case Icon::More:
      for (float y : {0.22f, 0.5f, 0.78f}) dot(0.5f, y, 0.11f * g.w);
      break;
    case Icon::Agent: {
      const float r = 0.3f * g.m;
      pt.circle(c, r, color, g.s);
      pt.line({g.cx - r, g.cy}, {g.cx + r, g.cy}, color, g.s);
      // A full turn with a narrower horizontal radius makes a closed upright ellipse, as the last
      // point falls on the first. It touches the circle at top and bottom.
      pt.polyline(arc_points(c, 0.165f * g.m, r, 0, 2 * PI, 16), color, false, g.s);
      break;
    }
    case Icon::ClaudeCode:
      // Twelve rays, 30 degrees apart, which start away from the centre so that they do not merge
      // into a blot there.
      for (int k = 0; k < 12; ++k)
        polar_line(pt, c, 0.1f * g.m, 0.42f * g.m, static_cast<float>(k) * PI / 6, color, g.s);
      break;
    case Icon::OpenCode:
      box(0.167f, 0.083f, 0.833f, 0.917f);
      box(0.333f, 0.25f, 0.667f, 0.75f);
      break;
  }
}

}  // namespace vorrel
