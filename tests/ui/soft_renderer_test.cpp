// The software renderer drawing hand-made draw lists (every vertex placed by the
// test) and real ImGui frames with the program's fonts into a frame of pixels.
#include "ui/render/soft_renderer.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <string>

#include "support/gui_harness.h"

using namespace vorrel;

namespace {

constexpr uint32_t WHITE = IM_COL32(255, 255, 255, 255);

// One draw list of vertices and commands given by the test, as the only list of a
// frame of `width` x `height` points at `scale`, starting at `origin`.
struct Draw {
  ImDrawList list{nullptr};
  ImDrawList* lists[1] = {&list};
  ImDrawData data;
  PixelFrame frame;

  explicit Draw(float width, float height, float scale = 1, ImVec2 origin = {0, 0}) {
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.DisplayPos = origin;
    data.DisplaySize = {width, height};
    data.FramebufferScale = {scale, scale};
  }
  // Starts a command; the clip rectangle is the whole display unless given.
  void command(ImTextureID tex = nullptr, std::optional<ImVec4> clip = std::nullopt) {
    ImDrawCmd cmd;
    const ImVec2 o = data.DisplayPos, s = data.DisplaySize;
    cmd.ClipRect = clip.value_or(ImVec4(o.x, o.y, o.x + s.x, o.y + s.y));
    cmd.TextureId = tex;
    cmd.VtxOffset = 0;
    cmd.IdxOffset = static_cast<unsigned>(list.IdxBuffer.Size);
    cmd.ElemCount = 0;
    list.CmdBuffer.push_back(cmd);
  }
  ImDrawIdx vertex(float x, float y, uint32_t col, float u = 0, float v = 0) {
    list.VtxBuffer.push_back(ImDrawVert{{x, y}, {u, v}, col});
    return static_cast<ImDrawIdx>(list.VtxBuffer.Size - 1 - list.CmdBuffer.back().VtxOffset);
  }
  void triangle(ImDrawIdx a, ImDrawIdx b, ImDrawIdx c) {
    list.IdxBuffer.push_back(a);
    list.IdxBuffer.push_back(b);
    list.IdxBuffer.push_back(c);
    list.CmdBuffer.back().ElemCount += 3;
  }
  // As ImGui draws a rectangle: four corners, two triangles sharing the diagonal.
  void rect(ImVec2 a, ImVec2 b, uint32_t col, ImVec2 uv0 = {0, 0}, ImVec2 uv1 = {0, 0}) {
    const ImDrawIdx i = vertex(a.x, a.y, col, uv0.x, uv0.y);
    vertex(b.x, a.y, col, uv1.x, uv0.y);
    vertex(b.x, b.y, col, uv1.x, uv1.y);
    vertex(a.x, b.y, col, uv0.x, uv1.y);
    triangle(i, i + 1, i + 2);
    triangle(i, i + 2, i + 3);
  }
  // The same rectangle as two triangles of their own (split along the other diagonal,
  // no vertex shared), which only the general rasterizer draws.
  void rect_as_triangles(ImVec2 a, ImVec2 b, uint32_t col, ImVec2 uv0 = {0, 0}, ImVec2 uv1 = {0, 0}) {
    triangle(vertex(b.x, a.y, col, uv1.x, uv0.y), vertex(b.x, b.y, col, uv1.x, uv1.y),
             vertex(a.x, b.y, col, uv0.x, uv1.y));
    triangle(vertex(a.x, b.y, col, uv0.x, uv1.y), vertex(a.x, a.y, col, uv0.x, uv0.y),
             vertex(b.x, a.y, col, uv1.x, uv0.y));
  }
  const PixelFrame& render() {
    render_soft_draw_data(&data, frame);
    return frame;
  }
  uint32_t at(int x, int y) const { return frame.pixels[size_t(y) * frame.width + x]; }
};

int r_of(uint32_t p) { return (p >> 16) & 0xFF; }
int g_of(uint32_t p) { return (p >> 8) & 0xFF; }
int b_of(uint32_t p) { return p & 0xFF; }
uint32_t pixel(int r, int g, int b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }

// The frame as rows of '#' (white), '.' (black) and '?' (anything else).
std::string picture(const PixelFrame& f) {
  std::string s;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const uint32_t p = f.pixels[size_t(y) * f.width + x];
      s += p == 0xFFFFFF ? '#' : p == 0 ? '.' : '?';
    }
    s += '\n';
  }
  return s;
}

// Pixels whose centre is in [x0, x1) x (y0, y1]: the coverage GL gives a rectangle
// (its fill rule counts rows from the bottom).
std::string expected_rect(int w, int h, ImVec2 a, ImVec2 b) {
  std::string s;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      s += cx >= a.x && cx < b.x && cy > a.y && cy <= b.y ? '#' : '.';
    }
    s += '\n';
  }
  return s;
}

// A texture uploaded through the renderer's backend, released at the end.
struct Tex {
  ImTextureID id = nullptr;
  Tex(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)>& texel) {
    RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t c = texel(x, y);  // IM_COL32
        for (int k = 0; k < 4; ++k) img.pixels[(size_t{y} * w + x) * 4 + k] = static_cast<uint8_t>(c >> (8 * k));
      }
    id = soft_texture_backend().upload(img, "test").value();
  }
  ~Tex() { soft_texture_backend().release(id); }
};

}  // namespace

TEST(SoftRenderer, RectanglesCoverThePixelsWhoseCentreTheyHoldAlongEveryPath) {
  struct Case {
    ImVec2 a, b;
  };
  const Case cases[] = {
      {{2, 3}, {6, 5}},               // integer corners
      {{1.5f, 1.5f}, {4.5f, 3.5f}},   // corners on pixel centres: left and bottom in, right and top out
      {{1.2f, 0.7f}, {3.6f, 2.2f}},   // fractional
      {{2.1f, 2.1f}, {2.4f, 2.9f}},   // holds no centre
      {{-3, -2}, {3.25f, 20}},        // beyond the frame
      {{0, 0}, {10, 8}},              // the whole frame
      {{-1e9f, 2.5f}, {5.5f, 1e9f}},  // corners far out, held at a million pixels
  };
  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      Draw d(10, 8);
      d.command();
      if (split) {
        d.rect_as_triangles(c.a, c.b, WHITE);
      } else {
        d.rect(c.a, c.b, WHITE);
      }
      EXPECT_EQ(picture(d.render()), expected_rect(10, 8, c.a, c.b))
          << "(" << c.a.x << "," << c.a.y << ")-(" << c.b.x << "," << c.b.y << ")" << (split ? " as triangles" : "");
    }
  }
}

TEST(SoftRenderer, TrianglesSharingAnEdgeNeitherBlendAPixelTwiceNorLeaveAGap) {
  const uint32_t half = IM_COL32(255, 255, 255, 128);
  struct Case {
    const char* name;
    std::function<void(Draw&)> draw;
    // Whether a pixel centre is inside the whole shape (away from its outline).
    std::function<bool(float, float)> inside;
  };
  const float cx = 10.3f, cy = 9.7f, r = 8.2f;
  const Case cases[] = {
      {"rectangle split along a diagonal",
       [](Draw& d) {
         d.rect_as_triangles({1.3f, 2.5f}, {17.5f, 14.2f}, half);
       },
       [](float x, float y) { return x > 1.3f && x < 17.5f && y > 2.5f && y < 14.2f; }},
      {"turned square",
       [&](Draw& d) {
         const ImDrawIdx a = d.vertex(cx, cy - r, half), b = d.vertex(cx + r, cy, half);
         const ImDrawIdx c = d.vertex(cx, cy + r, half), e = d.vertex(cx - r, cy, half);
         d.triangle(a, b, c);
         d.triangle(a, e, c);  // the other winding
       },
       [&](float x, float y) { return std::fabs(x - cx) + std::fabs(y - cy) < r - 0.01f; }},
      {"fan of a polygon",
       [&](Draw& d) {
         const ImDrawIdx centre = d.vertex(cx, cy, half);
         ImDrawIdx first = 0, prev = 0;
         for (int i = 0; i < 13; ++i) {
           const float t = static_cast<float>(i) / 13 * 6.2831853f;
           const ImDrawIdx v = d.vertex(cx + r * std::cos(t), cy + r * std::sin(t), half);
           if (i == 0) first = v;
           if (i > 0) d.triangle(centre, prev, v);
           prev = v;
         }
         d.triangle(centre, prev, first);
       },
       [&](float x, float y) { return std::hypot(x - cx, y - cy) < r * std::cos(3.14159265f / 13) - 0.01f; }},
  };
  for (const Case& c : cases) {
    Draw d(20, 20);
    d.command();
    c.draw(d);
    d.render();
    int covered = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        const uint32_t p = d.at(x, y);
        ASSERT_TRUE(p == 0 || p == pixel(128, 128, 128))
            << c.name << ": pixel " << x << "," << y << " is " << std::hex << p;
        if (c.inside(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f)) {
          ASSERT_EQ(p, pixel(128, 128, 128)) << c.name << ": gap at " << x << "," << y;
        }
        covered += p != 0;
      }
    EXPECT_GT(covered, 100) << c.name;
  }
}

TEST(SoftRenderer, ClipRectanglesFollowTheDisplayOriginAndScale) {
  struct Case {
    const char* name;
    ImVec2 origin;
    float scale;
    std::optional<ImVec4> clip;
    ImVec2 a, b;        // the rectangle drawn, in points
    ImVec2 lit0, lit1;  // the pixels expected lit, [lit0, lit1)
  };
  const Case cases[] = {
      {"no clip", {0, 0}, 1, std::nullopt, {2, 1}, {6, 4}, {2, 1}, {6, 4}},
      {"clipped", {0, 0}, 1, ImVec4(3, 2, 5, 9), {2, 1}, {6, 4}, {3, 2}, {5, 4}},
      {"origin", {100, 50}, 1, ImVec4(103, 52, 105, 59), {100, 50}, {120, 60}, {3, 2}, {5, 9}},
      {"origin and scale 2", {100, 50}, 2, ImVec4(103, 52, 105, 59), {100, 50}, {120, 60}, {6, 4}, {10, 18}},
      {"scale 2 without a clip", {100, 50}, 2, std::nullopt, {102, 51}, {104, 53.5f}, {4, 2}, {8, 7}},
      {"clip beyond the frame", {0, 0}, 2, ImVec4(-5, -5, 30, 30), {1, 1}, {30, 30}, {2, 2}, {40, 20}},
      {"clip outside the frame", {0, 0}, 1, ImVec4(25, 0, 40, 10), {0, 0}, {20, 10}, {0, 0}, {0, 0}},
      {"empty clip", {0, 0}, 1, ImVec4(5, 5, 5, 8), {0, 0}, {20, 10}, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    Draw d(20, 10, c.scale, c.origin);
    d.command(nullptr, c.clip);
    d.rect(c.a, c.b, WHITE);
    const PixelFrame& f = d.render();
    ASSERT_EQ(f.width, static_cast<int>(20 * c.scale)) << c.name;
    ASSERT_EQ(f.height, static_cast<int>(10 * c.scale)) << c.name;
    EXPECT_EQ(picture(f), expected_rect(f.width, f.height, c.lit0, c.lit1)) << c.name;
  }
}

TEST(SoftRenderer, VertexColoursAreInterpolatedAcrossTriangles) {
  // A quad from red on the left to blue on the right, as ImGui's multi-colour rectangle.
  Draw d(64, 4);
  d.command();
  const uint32_t r = IM_COL32(255, 0, 0, 255), b = IM_COL32(0, 0, 255, 255);
  const ImDrawIdx i = d.vertex(0, 0, r);
  d.vertex(64, 0, b);
  d.vertex(64, 4, b);
  d.vertex(0, 4, r);
  d.triangle(i, i + 1, i + 2);
  d.triangle(i, i + 2, i + 3);
  d.render();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 64; ++x) {
      const double t = (x + 0.5) / 64;
      ASSERT_NEAR(r_of(d.at(x, y)), 255 * (1 - t), 1) << x << "," << y;
      ASSERT_NEAR(b_of(d.at(x, y)), 255 * t, 1) << x << "," << y;
      ASSERT_EQ(g_of(d.at(x, y)), 0);
    }
  // Three colours: each channel is its corner's barycentric weight.
  Draw t(40, 40);
  t.command();
  t.triangle(t.vertex(0, 0, r), t.vertex(40, 0, IM_COL32(0, 255, 0, 255)), t.vertex(0, 40, b));
  t.render();
  for (auto [x, y] : {std::pair{5, 5}, {20, 3}, {3, 30}, {15, 15}, {1, 37}}) {
    const double wg = (x + 0.5) / 40, wb = (y + 0.5) / 40, wr = 1 - wg - wb;
    EXPECT_NEAR(r_of(t.at(x, y)), 255 * wr, 1) << x << "," << y;
    EXPECT_NEAR(g_of(t.at(x, y)), 255 * wg, 1) << x << "," << y;
    EXPECT_NEAR(b_of(t.at(x, y)), 255 * wb, 1) << x << "," << y;
  }
}

TEST(SoftRenderer, TexturesOneToOneGiveTheTexelsExactly) {
  auto texel = [](uint32_t x, uint32_t y) { return IM_COL32(x * 60 + 7, y * 50 + 11, (x * 7 + y * 13) * 9, 255); };
  Tex tex(4, 5, texel);
  for (bool split : {false, true}) {
    for (float scale : {1.0f, 2.0f}) {
      // At scale 2 a picture of 4 x 5 texels covers 2 x 2.5 points.
      Draw d(12, 12, scale);
      d.command(tex.id);
      const ImVec2 a{3 / scale, 2 / scale}, b{(3 + 4) / scale, (2 + 5) / scale};
      if (split) {
        d.rect_as_triangles(a, b, WHITE, {0, 0}, {1, 1});
      } else {
        d.rect(a, b, WHITE, {0, 0}, {1, 1});
      }
      d.render();
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 4; ++x) {
          const uint32_t c = texel(x, y);
          ASSERT_EQ(d.at(3 + x, 2 + y), pixel(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF))
              << x << "," << y << " scale " << scale << (split ? " as triangles" : "");
        }
      EXPECT_EQ(d.at(2, 2), 0u);
      EXPECT_EQ(d.at(7, 2), 0u);
    }
  }
}

TEST(SoftRenderer, TexturesAreFilteredBetweenTexelCentresAndClampedAtTheEdges) {
  // Two columns of texels, black and red, and four rows, green rising by 85 a row, over
  // a frame of 8 x 8 pixels with the texture coordinates set at the frame's corners: red
  // is the filter's weight of the right column, green follows the row.
  Tex tex(2, 4, [](uint32_t x, uint32_t y) { return IM_COL32(x ? 255 : 0, y * 85, 0, 255); });
  struct Case {
    const char* name;
    float u[4], v[4];  // at (0, 0), (8, 0), (8, 8), (0, 8)
  };
  const Case cases[] = {
      // Pixel centres at -0.25, 0.25, ... texels from the first texel's centre.
      {"stretched along the axes", {0, 1, 1, 0}, {0, 0, 1, 1}},
      {"turned a quarter", {0, 0, 1, 1}, {0, 1, 1, 0}},  // as ImGui's lines map theirs
      {"along the diagonals", {0, 0.5f, 1, 0.5f}, {0.5f, 1, 0.5f, 0}},
      {"one coordinate", {0.5f, 0.5f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.25f, 0.25f}},  // between centres
  };
  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      Draw d(8, 8);
      d.command(tex.id);
      const ImVec2 corner[4] = {{0, 0}, {8, 0}, {8, 8}, {0, 8}};
      ImDrawIdx v[4];
      for (int k = 0; k < 4; ++k) v[k] = d.vertex(corner[k].x, corner[k].y, WHITE, c.u[k], c.v[k]);
      if (split) {
        // Vertices of their own: the general rasterizer.
        for (int k : {0, 1, 2}) d.vertex(corner[k].x, corner[k].y, WHITE, c.u[k], c.v[k]);
        d.triangle(v[0], v[2], v[3]);
        d.triangle(4, 5, 6);
      } else {
        d.triangle(v[0], v[1], v[2]);
        d.triangle(v[0], v[2], v[3]);
      }
      d.render();
      // The texel position of a coordinate at the pixel's centre, clamped to the centres.
      auto texel = [](const float* at, int size, int x, int y) {
        const float fx = (static_cast<float>(x) + 0.5f) / 8, fy = (static_cast<float>(y) + 0.5f) / 8;
        const float t = at[0] + (at[1] - at[0]) * fx + (at[3] - at[0]) * fy;
        return std::clamp(t * static_cast<float>(size) - 0.5, 0.0, size - 1.0);
      };
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          ASSERT_NEAR(r_of(d.at(x, y)), 255 * texel(c.u, 2, x, y), 1)
              << c.name << " at " << x << "," << y << (split ? " as triangles" : "");
          ASSERT_NEAR(g_of(d.at(x, y)), 85 * texel(c.v, 4, x, y), 1)
              << c.name << " at " << x << "," << y << (split ? " as triangles" : "");
        }
    }
  }
  // Coordinates beyond 0..1 repeat the edge texels, never wrap to the other side.
  Tex quad(2, 2, [](uint32_t x, uint32_t y) {
    return x ? (y ? IM_COL32(0, 0, 255, 255) : WHITE) : IM_COL32(255, 0, 0, 255);
  });
  Draw d(12, 12);
  d.command(quad.id);
  d.rect({0, 0}, {12, 12}, WHITE, {-1, -1}, {2, 2});
  d.render();
  EXPECT_EQ(d.at(0, 0), pixel(255, 0, 0));
  EXPECT_EQ(d.at(0, 11), pixel(255, 0, 0));
  EXPECT_EQ(d.at(11, 0), pixel(255, 255, 255));
  EXPECT_EQ(d.at(11, 11), pixel(0, 0, 255));
}

TEST(SoftRenderer, BlendingIsSourceOverAnOpaqueFrame) {
  struct Case {
    uint32_t under;  // IM_COL32 over the whole (black) frame
    uint32_t over;   // IM_COL32 with its alpha, over a part of it
  };
  const Case cases[] = {
      {IM_COL32(0, 0, 0, 255), IM_COL32(255, 255, 255, 128)},
      {IM_COL32(200, 100, 50, 255), IM_COL32(0, 0, 255, 64)},
      {IM_COL32(10, 240, 90, 255), IM_COL32(250, 3, 77, 1)},
      {IM_COL32(10, 240, 90, 255), IM_COL32(250, 3, 77, 254)},
      {IM_COL32(10, 240, 90, 255), IM_COL32(250, 3, 77, 0)},
      // The window's translucent background over the cleared frame, then a card.
      {IM_COL32(15, 15, 15, 240), IM_COL32(230, 230, 230, 20)},
      {IM_COL32(200, 100, 50, 1), IM_COL32(0, 0, 255, 254)},
  };
  for (const Case& c : cases) {
    for (bool textured : {false, true}) {
      Draw d(4, 4);
      d.command();
      d.rect({0, 0}, {4, 4}, c.under);
      // Through a white texture too: modulating by it changes nothing.
      std::optional<Tex> white;
      if (textured) {
        white.emplace(1, 1, [](uint32_t, uint32_t) { return WHITE; });
        d.command(white->id);
      }
      d.rect({1, 1}, {3, 3}, c.over);
      d.render();
      // Each layer lands in the 8-bit frame, rounded, before the next one is blended.
      const double ua = (c.under >> 24) / 255.0, a = (c.over >> 24) / 255.0;
      int below[3], want[3];
      for (int k = 0; k < 3; ++k) {
        below[k] = static_cast<int>(std::lround(((c.under >> (8 * k)) & 0xFF) * ua));
        want[k] = static_cast<int>(std::lround(((c.over >> (8 * k)) & 0xFF) * a + below[k] * (1 - a)));
      }
      EXPECT_EQ(d.at(2, 2), pixel(want[0], want[1], want[2])) << std::hex << c.under << " under " << c.over;
      EXPECT_EQ(d.at(0, 0), pixel(below[0], below[1], below[2])) << std::hex << c.under;
    }
  }
}

TEST(SoftRenderer, NoTextureIsOpaqueWhiteAndVertexAlphaScalesTheTexture) {
  Tex glass(1, 1, [](uint32_t, uint32_t) { return IM_COL32(255, 255, 255, 128); });
  struct Case {
    ImTextureID tex;
    uint32_t col;
    int want;  // grey level on black
  };
  const Case cases[] = {
      {nullptr, IM_COL32(100, 100, 100, 255), 100},
      {nullptr, IM_COL32(255, 255, 255, 128), 128},
      {glass.id, IM_COL32(255, 255, 255, 255), 128},
      {glass.id, IM_COL32(255, 255, 255, 128), 64},
  };
  for (const Case& c : cases) {
    Draw d(4, 4);
    d.command(c.tex);
    d.rect({0, 0}, {4, 4}, c.col, {0, 0}, {1, 1});
    d.render();
    EXPECT_EQ(d.at(1, 1), pixel(c.want, c.want, c.want)) << std::hex << c.col;
  }
}

TEST(SoftRenderer, CommandsDrawFromTheirVertexAndIndexOffsetsAndCallCallbacks) {
  Draw d(10, 10);
  std::vector<std::string> calls;
  d.command();
  d.rect({0, 0}, {2, 2}, IM_COL32(255, 0, 0, 255));
  // A callback between two commands, then ImGui's reset marker, which is no function.
  ImDrawCmd cb;
  cb.UserCallback = [](const ImDrawList* list, const ImDrawCmd* cmd) {
    auto* out = static_cast<std::vector<std::string>*>(cmd->UserCallbackData);
    out->push_back("called with " + std::to_string(list->VtxBuffer.Size) + " vertices");
  };
  cb.UserCallbackData = &calls;
  d.list.CmdBuffer.push_back(cb);
  ImDrawCmd reset;
  reset.UserCallback = ImDrawCallback_ResetRenderState;
  d.list.CmdBuffer.push_back(reset);
  // A command whose indices count from its own first vertex.
  d.command();
  d.list.CmdBuffer.back().VtxOffset = static_cast<unsigned>(d.list.VtxBuffer.Size);
  d.rect({5, 5}, {8, 7}, WHITE);
  EXPECT_EQ(d.list.IdxBuffer.back(), 3);  // relative to VtxOffset
  d.render();
  EXPECT_EQ(calls, std::vector<std::string>{"called with 8 vertices"});
  EXPECT_EQ(d.at(1, 1), pixel(255, 0, 0));
  EXPECT_EQ(picture(d.frame).substr(5 * 11, 3 * 11), expected_rect(10, 10, {5, 5}, {8, 7}).substr(5 * 11, 3 * 11));
  // Indices that point past the vertices or past the index buffer draw nothing.
  Draw bad(10, 10);
  bad.command();
  bad.rect({0, 0}, {10, 10}, WHITE);
  bad.list.CmdBuffer.back().VtxOffset = 100;
  bad.command();
  bad.rect({0, 0}, {10, 10}, WHITE);
  bad.list.CmdBuffer.back().ElemCount = 600;
  bad.render();
  EXPECT_EQ(picture(bad.frame), expected_rect(10, 10, {0, 0}, {0, 0}));
}

TEST(SoftRenderer, NoOrEmptyDrawDataGivesAnEmptyOrBlackFrame) {
  PixelFrame frame{3, 3, std::vector<uint32_t>(9, 0xFFFFFF)};
  render_soft_draw_data(nullptr, frame);
  EXPECT_EQ(frame.width, 0);
  EXPECT_EQ(frame.height, 0);
  EXPECT_TRUE(frame.pixels.empty());

  struct Case {
    ImVec2 size;
    float scale;
    int width, height;
  };
  const Case cases[] = {
      {{30, 20}, 2, 60, 40},
      // A framebuffer of 1201 x 901 at 1.5: the points times the scale fall a hair off.
      {{1201 / 1.5f, 901 / 1.5f}, 1.5f, 1201, 901},
      {{1201 / 1.25f, 613 / 1.25f}, 1.25f, 1201, 613},
      {{0, 20}, 1, 0, 0},
      {{-4, 20}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Draw d(c.size.x, c.size.y, c.scale);
    d.data.CmdListsCount = 0;
    d.frame.pixels.assign(7, 0xFFFFFF);
    d.render();
    EXPECT_EQ(d.frame.width, c.width) << c.size.x << " x " << c.scale;
    EXPECT_EQ(d.frame.height, c.height) << c.size.y << " x " << c.scale;
    ASSERT_EQ(d.frame.pixels.size(), size_t(c.width) * c.height);
    EXPECT_TRUE(std::all_of(d.frame.pixels.begin(), d.frame.pixels.end(), [](uint32_t p) { return p == 0; }));
  }
}

TEST(SoftRenderer, TexturesAreMadeAndReleasedAndBadPicturesRefused) {
  TextureBackend& backend = soft_texture_backend();
  EXPECT_FALSE(backend.upload(RgbaImage{0, 4, {}}, "empty"));
  EXPECT_FALSE(backend.upload(RgbaImage{4, 4, std::vector<uint8_t>(4 * 4 * 4 - 1)}, "short"));
  // Many made and released: nothing is left behind (the leak checker of a sanitizer
  // build would tell), and each stays drawable until released.
  for (int i = 0; i < 50; ++i) {
    const uint8_t g = static_cast<uint8_t>(i * 5);
    auto id = backend.upload(RgbaImage{3, 2, std::vector<uint8_t>(3 * 2 * 4, g)}, "grey");
    ASSERT_TRUE(id);
    Draw d(2, 2);
    d.command(*id);
    d.rect({0, 0}, {2, 2}, IM_COL32(255, 255, 255, 255), {0, 0}, {1, 1});
    d.render();
    // The picture's alpha is its grey too: g over black.
    EXPECT_EQ(r_of(d.at(0, 0)), (g * g + 127) / 255) << i;
    backend.release(*id);
  }
}

// Real frames of ImGui with the program's fonts, drawn with the renderer's font texture.
struct RealFrames : ::testing::Test {
  test::GuiHarness gui{{220, 60}};
  PixelFrame frame;

  void SetUp() override {
    ImGui::SetCurrentContext(gui.context());
    init_soft_renderer();
  }
  // Draws `body` until the atlas has every character of it, then once more with the
  // atlas as the renderer's font texture.
  void draw(const test::GuiHarness::Body& body) {
    for (int i = 0; i < 3 && (i == 0 || test::GuiHarness::fonts().rebuild_pending()); ++i) gui.frame(body);
    ASSERT_FALSE(test::GuiHarness::fonts().rebuild_pending());
    gui.frame(body);
    upload_soft_font_texture(*ImGui::GetIO().Fonts);
    ASSERT_TRUE(ImGui::GetIO().Fonts->TexID);
    gui.frame(body);
    render_soft_draw_data(ImGui::GetDrawData(), frame);
  }
  uint32_t at(int x, int y) const { return frame.pixels[size_t(y) * frame.width + x]; }
};

TEST_F(RealFrames, TextIsDrawnAsItsGlyphsTexelForTexel) {
  struct Case {
    const char* text;
    ImWchar ch;
  };
  for (const Case& c : {Case{"口", 0x53E3}, Case{"一", 0x4E00}, Case{"W", 'W'}}) {
    SCOPED_TRACE(c.text);
    draw([&] {
      ImGui::SetCursorScreenPos({20, 15});
      ImGui::PushStyleColor(ImGuiCol_Text, WHITE);
      ImGui::TextUnformatted(c.text);
      ImGui::PopStyleColor();
    });
    // The window's background and border are the only other things drawn.
    const uint32_t bg = at(3, 3);
    int x0 = frame.width, y0 = frame.height, x1 = -1, y1 = -1;
    long ink = 0;
    for (int y = 2; y < frame.height - 2; ++y)
      for (int x = 2; x < frame.width - 2; ++x)
        if (at(x, y) != bg) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
          ++ink;
        }
    ASSERT_GE(x1, x0) << "no text drawn";
    // At scale 1 the glyph's texels land on pixels: the frame holds each texel of the
    // glyph's box in the atlas blended over the background, where ImGui placed the box.
    const ImFontGlyph* g = ImGui::GetFont()->FindGlyphNoFallback(c.ch);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->X0, std::floor(g->X0));
    ASSERT_EQ(g->Y0, std::floor(g->Y0));
    unsigned char* alpha = nullptr;
    int aw = 0, ah = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&alpha, &aw, &ah);
    const int tx0 = static_cast<int>(std::lround(g->U0 * static_cast<float>(aw))),
              ty0 = static_cast<int>(std::lround(g->V0 * static_cast<float>(ah)));
    const int tw = static_cast<int>(std::lround((g->U1 - g->U0) * static_cast<float>(aw)));
    const int th = static_cast<int>(std::lround((g->V1 - g->V0) * static_cast<float>(ah)));
    const int fx0 = 20 + static_cast<int>(g->X0), fy0 = 15 + static_cast<int>(g->Y0);
    int mismatches = 0;
    for (int y = 0; y < th; ++y)
      for (int x = 0; x < tw; ++x) {
        const double a = alpha[size_t(ty0 + y) * aw + tx0 + x] / 255.0;
        const int want = static_cast<int>(std::lround(255 * a + r_of(bg) * (1 - a)));
        if (std::abs(r_of(at(fx0 + x, fy0 + y)) - want) > 1) ++mismatches;
      }
    EXPECT_GE(tw * th, 9);
    EXPECT_EQ(mismatches, 0) << "of " << tw * th << " texels";
    EXPECT_GE(x0, fx0);
    EXPECT_LT(x1, fx0 + tw);
    EXPECT_GE(y0, fy0);
    EXPECT_LT(y1, fy0 + th);
    // And a shape, not a block: "口" is hollow, "一" a flat stroke.
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    if (c.ch == 0x53E3) {
      EXPECT_EQ(at(x0 + w / 2, y0 + h / 2), bg) << "the inside of 口";
    }
    if (c.ch == 0x4E00) {
      EXPECT_LT(h * 3, w) << "一 is " << w << " x " << h;
    } else {
      EXPECT_LT(ink, long(w) * h) << "a filled block";
    }
  }
}

TEST_F(RealFrames, AListPastSixteenBitIndicesIsDrawnInPlace) {
  // 18,000 rectangles of 4 vertices: ImGui starts new commands with vertex offsets.
  const auto body = [] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < 18000; ++i) {
      const float x = static_cast<float>(2 + i % 200), y = static_cast<float>(2 + i / 200 % 50);
      dl->AddRectFilled({x, y}, {x + 1, y + 1}, i % 2 ? IM_COL32(0, 0, 255, 255) : IM_COL32(255, 0, 0, 255));
    }
    // The last one, far past 65,535 vertices.
    dl->AddRectFilled({205, 40}, {215, 50}, IM_COL32(0, 255, 0, 255));  // past the others' columns
  };
  draw(body);
  const ImDrawData* data = ImGui::GetDrawData();
  unsigned max_offset = 0;
  size_t vertices = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    vertices += data->CmdLists[n]->VtxBuffer.Size;
    for (const ImDrawCmd& cmd : data->CmdLists[n]->CmdBuffer) max_offset = std::max(max_offset, cmd.VtxOffset);
  }
  ASSERT_GT(vertices, 65536u);
  ASSERT_GT(max_offset, 0u) << "ImGui did not split the list";
  EXPECT_EQ(at(210, 45), pixel(0, 255, 0));
  EXPECT_EQ(at(205, 40), pixel(0, 255, 0));
  EXPECT_NE(at(215, 45), pixel(0, 255, 0));
  // The rectangles of the middle: rectangle i at (2 + i % 200, 2 + i / 200 % 50), the later
  // ones over the earlier (i and i + 10,000 share a place).
  for (int i : {0, 1, 7999, 9999}) {
    const int last = i + 10000 < 18000 ? i + 10000 : i;
    EXPECT_EQ(at(2 + i % 200, 2 + i / 200 % 50), last % 2 ? pixel(0, 0, 255) : pixel(255, 0, 0)) << i;
  }
}
