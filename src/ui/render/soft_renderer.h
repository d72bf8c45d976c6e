#pragma once
// Draws ImGui's frames in software into a frame of pixels that the window backend
// puts on the screen. No GL driver is loaded: with Mesa's software driver (the only
// one on machines without a GPU) loading LLVM and making a context alone took longer
// than the whole start and held over 60 MB. The window is small and frames are drawn
// only when something changed, so the CPU draws them in a few milliseconds.
// UI thread.
#include <imgui.h>

#include <cstdint>
#include <vector>

#include "ui/render/textures.h"

namespace vorrel {

// A frame's pixels, top row first, one word per pixel: 0x00RRGGBB (X's 24-bit
// TrueColor ZPixmap layout on little-endian machines).
struct PixelFrame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // width * height
};

// Tells the current ImGui context what this renderer can do (vertex offsets, so lists
// past 65,535 vertices draw); once per context.
void init_soft_renderer();
// Sizes `frame` to the draw data's framebuffer (DisplaySize times FramebufferScale,
// rounded), clears it to black and draws `data` into it as the GL renderer did: pixel
// centres sampled, GL's fill rule (no pixel of a shared edge drawn twice), vertex
// colours interpolated and modulated by the texture, linear filtering clamped to the
// edge, source-over blending. No draw data, or an empty display: a frame of 0 x 0.
// UI thread.
void render_soft_draw_data(const ImDrawData* data, PixelFrame& frame);

// Textures the renderer draws from (thumbnails, icons): kept in memory as RGBA; the
// ImTextureID points at the renderer's copy. A null ImTextureID draws opaque white.
TextureBackend& soft_texture_backend();
// Makes the font atlas's pixels the texture text is drawn with, in place of the one
// made before, and gives it to the atlas: one byte per pixel (alpha).
void upload_soft_font_texture(ImFontAtlas& atlas);

}  // namespace vorrel
