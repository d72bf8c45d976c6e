#include "ui/render/soft_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vorrel {

namespace {

// Positions are snapped to 1/256 pixel, as GL rasterizers do, so that the fill rule
// decides every pixel centre on an edge exactly and the same way for both triangles
// that share the edge.
constexpr int SUB_BITS = 8;
constexpr int64_t ONE = int64_t{1} << SUB_BITS;
constexpr int64_t HALF = ONE / 2;
// Farther than this a position is held at it: the edge functions stay within 64 bits
// and nothing that far out is on the screen.
constexpr float MAX_COORD = 1 << 20;

// Texture coordinates and interpolated colours step in 16.16 fixed point.
constexpr int FRAC_BITS = 16;
constexpr double FRAC_ONE = 1 << FRAC_BITS;

struct SoftTexture {
  int width = 0;
  int height = 0;
  bool alpha_only = false;
  std::vector<uint8_t> alpha;  // alpha_only: one byte per texel
  std::vector<uint32_t> rgba;  // else: as ImU32 (red in the low byte)
};

SoftTexture* font_texture = nullptr;

const SoftTexture* texture_of(ImTextureID id) { return static_cast<const SoftTexture*>(id); }

// x * y / 255, rounded.
inline uint32_t mul255(uint32_t x, uint32_t y) {
  const uint32_t t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

// Per channel product of two ImU32 colours (GL's modulate).
inline uint32_t modulate(uint32_t c, uint32_t t) {
  if (t == 0xFFFFFFFFu) return c;
  if (c == 0xFFFFFFFFu) return t;
  return mul255(c & 0xFF, t & 0xFF) | mul255((c >> 8) & 0xFF, (t >> 8) & 0xFF) << 8 |
         mul255((c >> 16) & 0xFF, (t >> 16) & 0xFF) << 16 | mul255(c >> 24, t >> 24) << 24;
}

// ImU32's red-low layout to the frame's 0x00RRGGBB.
inline uint32_t frame_rgb(uint32_t c) { return (c & 0xFF) << 16 | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// src * a + dst * (1 - a) for all three channels at once, rounded; a in 1..255.
inline uint32_t blend(uint32_t dst, uint32_t src, uint32_t a) {
  const uint32_t ia = 255 - a;
  uint32_t rb = (src & 0xFF00FF) * a + (dst & 0xFF00FF) * ia + 0x800080;
  uint32_t g = (src & 0x00FF00) * a + (dst & 0x00FF00) * ia + 0x008000;
  rb = ((rb + ((rb >> 8) & 0xFF00FF)) >> 8) & 0xFF00FF;
  g = ((g + ((g >> 8) & 0x00FF00)) >> 8) & 0x00FF00;
  return rb | g;
}

inline void put(uint32_t& dst, uint32_t rgb, uint32_t a) {
  if (a == 255) {
    dst = rgb;
  } else if (a) {
    dst = blend(dst, rgb, a);
  }
}

// The compiler at -O2 stores one pixel at a time; SSE2 is in every x86-64.
void fill_pixels(uint32_t* p, size_t n, uint32_t rgb) {
#ifdef __SSE2__
  const __m128i v = _mm_set1_epi32(static_cast<int>(rgb));
  for (; n >= 4; n -= 4, p += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
#endif
  for (; n; --n) *p++ = rgb;
}

void fill_span(uint32_t* p, int n, uint32_t rgb, uint32_t a) {
  if (a == 255) {
    fill_pixels(p, static_cast<size_t>(n), rgb);
  } else if (a) {
    // Translucent fills mostly lie over runs of one colour (the window's background
    // over the cleared frame, a card's over the window's): blended once per run.
    uint32_t under = ~0u, over = 0;  // no frame pixel has a top byte
    for (int i = 0; i < n; ++i) {
      if (p[i] != under) {
        under = p[i];
        over = blend(under, rgb, a);
      }
      p[i] = over;
    }
  }
}

inline int64_t floor_div(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return q - ((a % b != 0) && (a < 0));
}
inline int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }  // b > 0

inline uint32_t lerp8(uint32_t a, uint32_t b, uint32_t w) { return a * (256 - w) + b * w; }  // 8.8 result

// a + (b - a) * w / 256 for the four channels of two ImU32 colours, two at a time.
inline uint32_t lerp_rgba(uint32_t a, uint32_t b, uint32_t w) {
  const uint32_t rb = ((a & 0xFF00FF) * (256 - w) + (b & 0xFF00FF) * w + 0x800080) >> 8 & 0xFF00FF;
  const uint32_t ga = (((a >> 8) & 0xFF00FF) * (256 - w) + ((b >> 8) & 0xFF00FF) * w + 0x800080) & 0xFF00FF00;
  return rb | ga;
}

// Rounded to the nearest integer; cheaper than llround, which is a call.
inline int64_t to_int(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }

// GL_LINEAR with clamp to edge at texel coordinates s, t (16.16, half a texel
// already taken off so that integers are texel centres). As ImU32.
uint32_t sample(const SoftTexture& tex, int64_t s, int64_t t) {
  const int64_t sx = s >> FRAC_BITS, sy = t >> FRAC_BITS;
  const uint32_t fx = static_cast<uint32_t>(s >> (FRAC_BITS - 8)) & 0xFF;
  const uint32_t fy = static_cast<uint32_t>(t >> (FRAC_BITS - 8)) & 0xFF;
  const int x0 = static_cast<int>(std::clamp<int64_t>(sx, 0, tex.width - 1));
  const int x1 = static_cast<int>(std::clamp<int64_t>(sx + 1, 0, tex.width - 1));
  const int y0 = static_cast<int>(std::clamp<int64_t>(sy, 0, tex.height - 1));
  const int y1 = static_cast<int>(std::clamp<int64_t>(sy + 1, 0, tex.height - 1));
  const size_t r0 = static_cast<size_t>(y0) * tex.width, r1 = static_cast<size_t>(y1) * tex.width;
  if (tex.alpha_only) {
    const uint8_t* a = tex.alpha.data();
    const uint32_t top = lerp8(a[r0 + x0], a[r0 + x1], fx), bottom = lerp8(a[r1 + x0], a[r1 + x1], fx);
    return 0xFFFFFFu | ((top * (256 - fy) + bottom * fy + 32768) >> 16) << 24;
  }
  const uint32_t* p = tex.rgba.data();
  return lerp_rgba(lerp_rgba(p[r0 + x0], p[r0 + x1], fx), lerp_rgba(p[r1 + x0], p[r1 + x1], fx), fy);
}

// A vertex in frame pixels, snapped.
struct Vert {
  int32_t x, y;
  float u, v;
  uint32_t col;
};

// The scissor of a command, in pixels; x1 and y1 exclusive.
struct Clip {
  int x0, y0, x1, y1;
};

// The frame's pixels are written only once something is drawn that is not a fill
// of the whole frame: until then the frame is one colour (black, then the window's
// translucent background over it), kept here instead of in every pixel.
struct Backdrop {
  bool pending = true;
  uint32_t colour = 0;
};

struct Target {
  uint32_t* pixels;
  int width;
  int height;
  Clip clip;
  const SoftTexture* tex;  // none: opaque white
  Backdrop* backdrop;
};

void paint_backdrop(const Target& t) {
  if (!t.backdrop->pending) return;
  fill_pixels(t.pixels, size_t(t.width) * t.height, t.backdrop->colour);
  t.backdrop->pending = false;
}

// The colour of a texture coordinate that does not change over a primitive.
uint32_t constant_texel(const Target& t, float u, float v) {
  if (!t.tex) return 0xFFFFFFFFu;
  return sample(*t.tex, to_int((double(u) * t.tex->width - 0.5) * FRAC_ONE),
                to_int((double(v) * t.tex->height - 0.5) * FRAC_ONE));
}

// An axis-aligned rectangle of one colour whose texture coordinates are affine in x
// and y (glyphs, filled rectangles, pictures: most of what ImGui draws).
struct Rect {
  int64_t x0, y0, x1, y1;  // snapped, x0 < x1, y0 < y1
  uint32_t col;
  // Texture coordinate at the pixel position (x0, y0) / 256 and its steps per pixel.
  double u, v, dudx, dudy, dvdx, dvdy;
  bool constant_uv;
};

// Two triangles that together cover an axis-aligned rectangle, split along a diagonal.
bool as_rect(const Vert* vtx, const ImDrawIdx* a, const ImDrawIdx* b, unsigned base, Rect& out) {
  unsigned s[2], u0 = 0, u1 = 0;
  int shared = 0;
  for (int i = 0; i < 3; ++i) {
    const unsigned k = a[i];
    if (k == b[0] || k == b[1] || k == b[2]) {
      if (shared == 2) return false;
      s[shared++] = k;
    } else {
      u0 = k;
    }
  }
  if (shared != 2 || s[0] == s[1]) return false;
  int other = 0;
  for (int i = 0; i < 3; ++i)
    if (b[i] != s[0] && b[i] != s[1]) {
      u1 = b[i];
      ++other;
    }
  if (other != 1 || u1 == u0) return false;
  const Vert &p = vtx[base + s[0]], &q = vtx[base + s[1]], &m = vtx[base + u0], &n = vtx[base + u1];
  if (p.x == q.x || p.y == q.y) return false;
  // m and n are the two other corners: one shares p's row, the other p's column.
  const Vert *row, *col;
  if (m.x == q.x && m.y == p.y && n.x == p.x && n.y == q.y) {
    row = &m, col = &n;
  } else if (m.x == p.x && m.y == q.y && n.x == q.x && n.y == p.y) {
    row = &n, col = &m;
  } else {
    return false;
  }
  if (p.col != q.col || p.col != m.col || p.col != n.col) return false;
  // Affine texture coordinates: opposite corners sum to the same.
  constexpr float EPS = 1e-6f;
  if (std::fabs(p.u + q.u - m.u - n.u) > EPS || std::fabs(p.v + q.v - m.v - n.v) > EPS) return false;
  out.x0 = std::min(p.x, q.x), out.x1 = std::max(p.x, q.x);
  out.y0 = std::min(p.y, q.y), out.y1 = std::max(p.y, q.y);
  out.col = p.col;
  out.constant_uv = p.u == q.u && p.v == q.v && p.u == m.u && p.v == m.v && p.u == n.u && p.v == n.v;
  const double wx = double(row->x - p.x) / ONE, wy = double(col->y - p.y) / ONE;
  out.dudx = (row->u - p.u) / wx, out.dvdx = (row->v - p.v) / wx;
  out.dudy = (col->u - p.u) / wy, out.dvdy = (col->v - p.v) / wy;
  const double px = double(out.x0 - p.x) / ONE, py = double(out.y0 - p.y) / ONE;
  out.u = p.u + out.dudx * px + out.dudy * py;
  out.v = p.v + out.dvdx * px + out.dvdy * py;
  return true;
}

// The columns whose centre lies in [lo, hi) of snapped positions and the rows whose
// centre lies in (lo, hi], as the triangles' fill rule has it, within [c0, c1).
inline void columns(int64_t lo, int64_t hi, int c0, int c1, int& first, int& end) {
  first = static_cast<int>(std::max<int64_t>(ceil_div(lo - HALF, ONE), c0));
  end = static_cast<int>(std::min<int64_t>(ceil_div(hi - HALF, ONE), c1));
}
inline void rows(int64_t lo, int64_t hi, int c0, int c1, int& first, int& end) {
  first = static_cast<int>(std::max<int64_t>(floor_div(lo - HALF, ONE) + 1, c0));
  end = static_cast<int>(std::min<int64_t>(floor_div(hi - HALF, ONE) + 1, c1));
}

// Where a column or row of pixels samples an axis-aligned texture: the two texels
// (clamped to the edge) and the second one's weight in 1/256.
struct Tap {
  int i0, i1;
  uint32_t w;
};

inline Tap tap(int64_t s, int size) {
  const int64_t i = s >> FRAC_BITS;
  return {static_cast<int>(std::clamp<int64_t>(i, 0, size - 1)),
          static_cast<int>(std::clamp<int64_t>(i + 1, 0, size - 1)),
          static_cast<uint32_t>(s >> (FRAC_BITS - 8)) & 0xFF};
}

std::vector<Tap> column_taps;  // UI thread only

// A texture mapped along the axes: a picture scaled (thumbnails), or turned a
// quarter (ImGui's lines, whose texture runs across them). Each column's taps and each
// row's are worked out once instead of per pixel. Not `swapped`: texture x follows
// frame columns, else frame rows.
template <bool swapped>
void draw_separable(const Target& t, uint32_t col, int x0, int y0, int n, int rows, double by_row, double row_step,
                    double by_column, double column_step) {
  const SoftTexture& tex = *t.tex;
  column_taps.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    column_taps[i] = tap(to_int((by_column + column_step * i) * FRAC_ONE), swapped ? tex.height : tex.width);
  const uint32_t rgb = frame_rgb(col), va = col >> 24;
  for (int y = 0; y < rows; ++y) {
    const Tap row = tap(to_int((by_row + row_step * y) * FRAC_ONE), swapped ? tex.width : tex.height);
    uint32_t* dst = t.pixels + size_t(y0 + y) * t.width + x0;
    for (int i = 0; i < n; ++i) {
      const Tap& tx = swapped ? row : column_taps[i];
      const Tap& ty = swapped ? column_taps[i] : row;
      const size_t r0 = size_t(ty.i0) * tex.width, r1 = size_t(ty.i1) * tex.width;
      if (tex.alpha_only) {
        const uint8_t* a = tex.alpha.data();
        const uint32_t top = lerp8(a[r0 + tx.i0], a[r0 + tx.i1], tx.w);
        const uint32_t bottom = lerp8(a[r1 + tx.i0], a[r1 + tx.i1], tx.w);
        put(dst[i], rgb, mul255(va, (top * (256 - ty.w) + bottom * ty.w + 32768) >> 16));
      } else {
        const uint32_t* p = tex.rgba.data();
        const uint32_t texel = lerp_rgba(lerp_rgba(p[r0 + tx.i0], p[r0 + tx.i1], tx.w),
                                         lerp_rgba(p[r1 + tx.i0], p[r1 + tx.i1], tx.w), ty.w);
        const uint32_t c = modulate(col, texel);
        put(dst[i], frame_rgb(c), c >> 24);
      }
    }
  }
}

void draw_rect(const Target& t, const Rect& r) {
  int x0, x1, y0, y1;
  columns(r.x0, r.x1, t.clip.x0, t.clip.x1, x0, x1);
  rows(r.y0, r.y1, t.clip.y0, t.clip.y1, y0, y1);
  if (x0 >= x1 || y0 >= y1) return;
  const int n = x1 - x0;
  if (!t.tex || r.constant_uv) {
    const uint32_t c = modulate(r.col, constant_texel(t, static_cast<float>(r.u), static_cast<float>(r.v)));
    if ((c >> 24) == 0) return;
    if (t.backdrop->pending && x0 == 0 && y0 == 0 && x1 == t.width && y1 == t.height) {
      put(t.backdrop->colour, frame_rgb(c), c >> 24);
      return;
    }
    paint_backdrop(t);
    for (int y = y0; y < y1; ++y) fill_span(t.pixels + size_t(y) * t.width + x0, n, frame_rgb(c), c >> 24);
    return;
  }
  paint_backdrop(t);
  const SoftTexture& tex = *t.tex;
  const double tw = tex.width, th = tex.height;
  // Texel coordinates (half a texel off) at the centre of pixel (x0, y0), and per pixel.
  const double cx = x0 + 0.5 - double(r.x0) / ONE, cy = y0 + 0.5 - double(r.y0) / ONE;
  const double s0 = (r.u + r.dudx * cx + r.dudy * cy) * tw - 0.5;
  const double t0 = (r.v + r.dvdx * cx + r.dvdy * cy) * th - 0.5;
  const double dsdx = r.dudx * tw, dsdy = r.dudy * tw, dtdx = r.dvdx * th, dtdy = r.dvdy * th;
  const int rows = y1 - y0;
  // Texels one to one at texel centres (text at its baked size): the texels themselves.
  constexpr double TOL = 1.0 / 512;  // below GL's 1/256 filter weight steps
  const double sx = std::round(s0), sy = std::round(t0);
  if (dsdy == 0 && dtdx == 0 && std::fabs(dsdx - 1) * n < TOL && std::fabs(dtdy - 1) * rows < TOL &&
      std::fabs(s0 - sx) < TOL && std::fabs(t0 - sy) < TOL && sx >= 0 && sy >= 0 && sx + n <= tw && sy + rows <= th) {
    const int tx = static_cast<int>(sx), ty = static_cast<int>(sy);
    const uint32_t rgb = frame_rgb(r.col), va = r.col >> 24;
    for (int y = 0; y < rows; ++y) {
      uint32_t* dst = t.pixels + size_t(y0 + y) * t.width + x0;
      if (tex.alpha_only) {
        const uint8_t* src = tex.alpha.data() + size_t(ty + y) * tex.width + tx;
        if (va == 255) {
          for (int i = 0; i < n; ++i) put(dst[i], rgb, src[i]);
        } else {
          for (int i = 0; i < n; ++i) put(dst[i], rgb, mul255(va, src[i]));
        }
      } else {
        const uint32_t* src = tex.rgba.data() + size_t(ty + y) * tex.width + tx;
        for (int i = 0; i < n; ++i) {
          const uint32_t c = modulate(r.col, src[i]);
          put(dst[i], frame_rgb(c), c >> 24);
        }
      }
    }
    return;
  }
  if (dsdy == 0 && dtdx == 0) {
    draw_separable<false>(t, r.col, x0, y0, n, rows, t0, dtdy, s0, dsdx);
    return;
  }
  if (dsdx == 0 && dtdy == 0) {
    draw_separable<true>(t, r.col, x0, y0, n, rows, s0, dsdy, t0, dtdx);
    return;
  }
  const int64_t ds = to_int(dsdx * FRAC_ONE), dt = to_int(dtdx * FRAC_ONE);
  for (int y = 0; y < rows; ++y) {
    int64_t s = to_int((s0 + dsdy * y) * FRAC_ONE), tt = to_int((t0 + dtdy * y) * FRAC_ONE);
    uint32_t* dst = t.pixels + size_t(y0 + y) * t.width + x0;
    for (int i = 0; i < n; ++i, s += ds, tt += dt) {
      const uint32_t c = modulate(r.col, sample(tex, s, tt));
      put(dst[i], frame_rgb(c), c >> 24);
    }
  }
}

// One edge of a triangle wound so that its inside is where every edge function is
// positive: E(x, y) = dx * (y - ay) - dy * (x - ax), in snapped units. On each row the
// inside begins at a column (an edge on the left), ends at one (on the right), or is
// the whole row or none (a horizontal edge). That column is stepped from row to row
// as a quotient and remainder: exact, and no division per row.
struct Edge {
  enum Kind { FROM, UP_TO, WHOLE } kind;
  int64_t q, r;    // FROM, UP_TO: the column as q + r / m; WHOLE: E on the row
  int64_t dq, dr;  // their change per row
  int64_t m;       // E's change per pixel along the row, as a size

  void next_row() {
    if (kind == FROM) {
      q -= dq, r -= dr;
      if (r < 0) r += m, --q;
    } else if (kind == UP_TO) {
      q += dq, r += dr;
      if (r >= m) r -= m, ++q;
    } else {
      q += dq;
    }
  }
  // Narrows [lo, hi] to this row's pixels inside the edge.
  void clip(int64_t& lo, int64_t& hi) const {
    if (kind == FROM) {
      lo = std::max(lo, q + (r != 0));
    } else if (kind == UP_TO) {
      hi = std::min(hi, q);
    } else if (q < 0) {
      hi = lo - 1;
    }
  }
};

Edge make_edge(const Vert& a, const Vert& b, int64_t row_centre) {
  const int64_t dx = int64_t{b.x} - a.x, dy = int64_t{b.y} - a.y;
  // GL's top-left rule, whose rows count up from the bottom: a pixel centre exactly on
  // a left edge (inside to its right) or on a bottom edge of our rows (horizontal,
  // inside above it) is in; on any other edge it is out.
  const bool inclusive = dy < 0 || (dy == 0 && dx < 0);
  // E at the centre of pixel (0, the first row), less the rule's bias: inside is E >= 0.
  const int64_t at = dx * (row_centre - a.y) - dy * (HALF - a.x) - (inclusive ? 0 : 1);
  const int64_t step_x = -dy * ONE, step_y = dx * ONE;
  Edge e{};
  if (step_x == 0) {
    e.kind = Edge::WHOLE;
    e.q = at;
    e.dq = step_y;
    return e;
  }
  // FROM: the first column with at + step_x * i >= 0 is ceil(-at / step_x); UP_TO: the
  // last is floor(at / -step_x).
  e.kind = step_x > 0 ? Edge::FROM : Edge::UP_TO;
  e.m = std::abs(step_x);
  const int64_t start = step_x > 0 ? -at : at;
  e.q = floor_div(start, e.m);
  e.r = start - e.q * e.m;
  e.dq = floor_div(step_y, e.m);
  e.dr = step_y - e.dq * e.m;
  return e;
}

// An attribute's plane over the triangle: value at pixel centre (0, first row), steps.
struct Plane {
  double at, dx, dy;
};

enum class Shade { Flat, Gouraud, Textured };

void draw_triangle(const Target& t, const Vert& v0, const Vert& v1, const Vert& v2) {
  const int64_t area =
      (int64_t{v1.x} - v0.x) * (int64_t{v2.y} - v0.y) - (int64_t{v1.y} - v0.y) * (int64_t{v2.x} - v0.x);
  if (area == 0) return;
  // Wound the same way whatever ImGui gave, since nothing is culled.
  const Vert& a = v0;
  const Vert& b = area > 0 ? v1 : v2;
  const Vert& c = area > 0 ? v2 : v1;
  const int64_t min_x = std::min({a.x, b.x, c.x}), max_x = std::max({a.x, b.x, c.x});
  const int64_t min_y = std::min({a.y, b.y, c.y}), max_y = std::max({a.y, b.y, c.y});
  const int64_t bx0 = std::max<int64_t>(ceil_div(min_x - HALF, ONE), t.clip.x0);
  const int64_t bx1 = std::min<int64_t>(floor_div(max_x - HALF, ONE), t.clip.x1 - 1);
  const int64_t by0 = std::max<int64_t>(ceil_div(min_y - HALF, ONE), t.clip.y0);
  const int64_t by1 = std::min<int64_t>(floor_div(max_y - HALF, ONE), t.clip.y1 - 1);
  if (bx0 > bx1 || by0 > by1) return;
  paint_backdrop(t);
  const int64_t row_centre = by0 * ONE + HALF;
  Edge edges[3] = {make_edge(a, b, row_centre), make_edge(b, c, row_centre), make_edge(c, a, row_centre)};

  const bool flat_uv = (a.u == b.u && a.u == c.u && a.v == b.v && a.v == c.v) || !t.tex;
  const bool flat_col = a.col == b.col && a.col == c.col;
  const Shade shade = !flat_uv ? Shade::Textured : flat_col ? Shade::Flat : Shade::Gouraud;
  const uint32_t texel = flat_uv ? constant_texel(t, a.u, a.v) : 0;
  if (shade == Shade::Flat && (modulate(a.col, texel) >> 24) == 0) return;

  // Planes of the attributes over the pixel grid, from the snapped corners.
  const double ax = double(a.x) / ONE, ay = double(a.y) / ONE;
  const double e1x = double(b.x - a.x) / ONE, e1y = double(b.y - a.y) / ONE;
  const double e2x = double(c.x - a.x) / ONE, e2y = double(c.y - a.y) / ONE;
  const double det = e1x * e2y - e2x * e1y;
  const double px = 0.5 - ax, py = static_cast<double>(by0) + 0.5 - ay;
  auto plane = [&](double fa, double fb, double fc, double scale) {
    const double dfx = ((fb - fa) * e2y - (fc - fa) * e1y) / det * scale;
    const double dfy = ((fc - fa) * e1x - (fb - fa) * e2x) / det * scale;
    return Plane{fa * scale + dfx * px + dfy * py, dfx, dfy};
  };
  auto channel = [&](int shift) {
    return plane((a.col >> shift) & 0xFF, (b.col >> shift) & 0xFF, (c.col >> shift) & 0xFF, FRAC_ONE);
  };
  Plane cols[4] = {}, uvs[2] = {};
  if (shade != Shade::Flat)
    for (int k = 0; k < 4; ++k) cols[k] = channel(8 * k);
  if (shade == Shade::Textured) {
    const double tw = t.tex->width, th = t.tex->height;
    uvs[0] = plane(a.u * tw - 0.5, b.u * tw - 0.5, c.u * tw - 0.5, FRAC_ONE);
    uvs[1] = plane(a.v * th - 0.5, b.v * th - 0.5, c.v * th - 0.5, FRAC_ONE);
  }
  const uint32_t flat = modulate(a.col, texel);

  for (int64_t y = by0; y <= by1; ++y) {
    const int64_t row = y - by0;
    int64_t lo = bx0, hi = bx1;
    if (row)
      for (Edge& e : edges) e.next_row();
    for (const Edge& e : edges) e.clip(lo, hi);
    if (lo > hi) continue;
    uint32_t* dst = t.pixels + size_t(y) * t.width;
    const int n = static_cast<int>(hi - lo + 1);
    if (shade == Shade::Flat) {
      fill_span(dst + lo, n, frame_rgb(flat), flat >> 24);
      continue;
    }
    // Values at this span's first pixel, rounded, and their steps.
    int64_t v[4], d[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = to_int(cols[k].at + cols[k].dx * static_cast<double>(lo) + cols[k].dy * static_cast<double>(row)) +
             (1 << (FRAC_BITS - 1));
      d[k] = to_int(cols[k].dx);
    }
    auto channel_at = [&](int k) { return static_cast<uint32_t>(std::clamp<int64_t>(v[k] >> FRAC_BITS, 0, 255)); };
    if (shade == Shade::Gouraud) {
      for (int64_t x = lo; x <= hi; ++x) {
        if (const uint32_t va = channel_at(3)) {
          const uint32_t lit = modulate(channel_at(0) | channel_at(1) << 8 | channel_at(2) << 16 | va << 24, texel);
          put(dst[x], frame_rgb(lit), lit >> 24);
        }
        for (int k = 0; k < 4; ++k) v[k] += d[k];
      }
      continue;
    }
    int64_t s = to_int(uvs[0].at + uvs[0].dx * static_cast<double>(lo) + uvs[0].dy * static_cast<double>(row));
    int64_t tt = to_int(uvs[1].at + uvs[1].dx * static_cast<double>(lo) + uvs[1].dy * static_cast<double>(row));
    const int64_t ds = to_int(uvs[0].dx), dt = to_int(uvs[1].dx);
    for (int64_t x = lo; x <= hi; ++x, s += ds, tt += dt) {
      const uint32_t vc = channel_at(0) | channel_at(1) << 8 | channel_at(2) << 16 | channel_at(3) << 24;
      if (vc >> 24) {
        const uint32_t lit = modulate(vc, sample(*t.tex, s, tt));
        put(dst[x], frame_rgb(lit), lit >> 24);
      }
      for (int k = 0; k < 4; ++k) v[k] += d[k];
    }
  }
}

inline int32_t snap(float pixels) {
  if (!(pixels >= -MAX_COORD)) pixels = -MAX_COORD;  // NaN too
  if (pixels > MAX_COORD) pixels = MAX_COORD;
  return static_cast<int32_t>(std::lrint(pixels * static_cast<float>(ONE)));
}

// The scissor of a command as GL's would be set from it (pixels truncated, rows
// counted from the bottom), within the frame.
Clip command_clip(const ImDrawCmd& cmd, ImVec2 origin, ImVec2 scale, int width, int height) {
  const float min_x = (cmd.ClipRect.x - origin.x) * scale.x, min_y = (cmd.ClipRect.y - origin.y) * scale.y;
  const float max_x = (cmd.ClipRect.z - origin.x) * scale.x, max_y = (cmd.ClipRect.w - origin.y) * scale.y;
  if (!(max_x > min_x) || !(max_y > min_y)) return {0, 0, 0, 0};
  auto to_int = [](float f) { return static_cast<int>(std::clamp(f, -MAX_COORD, MAX_COORD)); };
  const int x = to_int(min_x), w = to_int(max_x - min_x);
  const int gl_y = to_int(static_cast<float>(height) - max_y), h = to_int(max_y - min_y);
  return {std::max(x, 0), std::max(height - (gl_y + h), 0), std::min(x + w, width), std::min(height - gl_y, height)};
}

std::vector<Vert> scratch;  // a list's vertices in frame pixels; UI thread only

}  // namespace

void init_soft_renderer() {
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "vorrel_soft";
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
}

void render_soft_draw_data(const ImDrawData* data, PixelFrame& frame) {
  const ImVec2 scale = data ? data->FramebufferScale : ImVec2(1, 1);
  const float fw = data ? data->DisplaySize.x * scale.x : 0, fh = data ? data->DisplaySize.y * scale.y : 0;
  // The caller's framebuffer is DisplaySize times the scale; the product is rounded,
  // as a width of 1600 / 2 * 2 may come out a hair below 1600.
  const bool empty = !(fw >= 0.5f && fh >= 0.5f && fw <= MAX_COORD && fh <= MAX_COORD);
  frame.width = empty ? 0 : static_cast<int>(std::lround(fw));
  frame.height = empty ? 0 : static_cast<int>(std::lround(fh));
  frame.pixels.resize(size_t(frame.width) * frame.height);
  Backdrop backdrop;
  if (empty) return;
  const ImVec2 origin = data->DisplayPos;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    scratch.resize(static_cast<size_t>(list->VtxBuffer.Size));
    for (int i = 0; i < list->VtxBuffer.Size; ++i) {
      const ImDrawVert& in = list->VtxBuffer.Data[i];
      scratch[i] = {snap((in.pos.x - origin.x) * scale.x), snap((in.pos.y - origin.y) * scale.y), in.uv.x, in.uv.y,
                    in.col};
    }
    const unsigned vtx_count = static_cast<unsigned>(list->VtxBuffer.Size);
    const unsigned idx_count = static_cast<unsigned>(list->IdxBuffer.Size);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) {
        // Nothing is kept between commands that a reset would have to restore.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      const Target target{frame.pixels.data(),
                          frame.width,
                          frame.height,
                          command_clip(cmd, origin, scale, frame.width, frame.height),
                          texture_of(cmd.GetTexID()),
                          &backdrop};
      if (target.clip.x0 >= target.clip.x1 || target.clip.y0 >= target.clip.y1) continue;
      if (cmd.IdxOffset > idx_count || cmd.ElemCount > idx_count - cmd.IdxOffset) continue;
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
      const unsigned tris = cmd.ElemCount / 3;
      const unsigned base = cmd.VtxOffset;
      auto valid = [&](const ImDrawIdx* tri) {
        return base + tri[0] < vtx_count && base + tri[1] < vtx_count && base + tri[2] < vtx_count;
      };
      for (unsigned k = 0; k < tris; ++k) {
        const ImDrawIdx* tri = idx + 3 * k;
        if (!valid(tri)) continue;
        Rect rect;
        if (k + 1 < tris && valid(tri + 3) && as_rect(scratch.data(), tri, tri + 3, base, rect)) {
          draw_rect(target, rect);
          ++k;
          continue;
        }
        draw_triangle(target, scratch[base + tri[0]], scratch[base + tri[1]], scratch[base + tri[2]]);
      }
    }
  }
  paint_backdrop({frame.pixels.data(), frame.width, frame.height, {}, nullptr, &backdrop});
}

namespace {

struct SoftTextures : TextureBackend {
  std::optional<ImTextureID> upload(const RgbaImage& image, const std::string&) override {
    const size_t texels = size_t{image.width} * image.height;
    if (texels == 0 || static_cast<float>(image.width) > MAX_COORD || static_cast<float>(image.height) > MAX_COORD ||
        image.pixels.size() < texels * 4)
      return std::nullopt;
    auto* tex = new SoftTexture{static_cast<int>(image.width), static_cast<int>(image.height), false, {}, {}};
    tex->rgba.resize(texels);
    std::memcpy(tex->rgba.data(), image.pixels.data(), texels * 4);  // R, G, B, A bytes: ImU32 on little-endian
    return static_cast<ImTextureID>(tex);
  }
  void release(ImTextureID texture) override { delete static_cast<SoftTexture*>(texture); }
};

}  // namespace

TextureBackend& soft_texture_backend() {
  static SoftTextures backend;
  return backend;
}

void upload_soft_font_texture(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  delete font_texture;
  font_texture = nullptr;
  if (pixels && width > 0 && height > 0) {
    font_texture = new SoftTexture{width, height, true, {}, {}};
    font_texture->alpha.assign(pixels, pixels + size_t(width) * height);
  }
  atlas.SetTexID(static_cast<ImTextureID>(font_texture));
}

}  // namespace vorrel
