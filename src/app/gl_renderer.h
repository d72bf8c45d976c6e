#pragma once
// Draws ImGui's frames through OpenGL's fixed-function pipeline. The GL driver builds
// its own small programs for that state, so no GLSL is ever compiled: with Mesa's
// software renderer a GLSL compiler's first use costs about 25 ms and 6.5 MB that
// stay, on the way to the first frame. Large lists are drawn in pieces of 16-bit
// indices (vertex offsets). UI thread, the window's GL context current.
#include <imgui.h>

namespace vorrel {

// Tells the current ImGui context what this renderer can do; once per context.
void init_gl_renderer();
// Draws `data` into the current framebuffer.
void render_gl_draw_data(const ImDrawData* data);

}  // namespace vorrel
