#include "app/gl_renderer.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>
#include <cstdint>

namespace vorrel {

namespace {

// Each list's vertices and indices go to the driver once per frame, in two buffers
// that its draws read from: client-side arrays would be copied again for every draw.
GLuint vertex_buffer = 0, index_buffer = 0;

// The state every list is drawn with: alpha blending, scissor, one texture modulated
// by the vertex colours, and the display's rectangle as the projection.
void set_draw_state(const ImDrawData& data, int fb_width, int fb_height) {
  glEnable(GL_BLEND);
  // The framebuffer's alpha stays opaque where the colour blends.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glEnable(GL_SCISSOR_TEST);
  glEnable(GL_TEXTURE_2D);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glShadeModel(GL_SMOOTH);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer);
  glViewport(0, 0, fb_width, fb_height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  const ImVec2 pos = data.DisplayPos, size = data.DisplaySize;
  glOrtho(pos.x, pos.x + size.x, pos.y + size.y, pos.y, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

// GL takes offsets into a bound buffer as pointers.
const void* buffer_offset(size_t bytes) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(bytes)); }

}  // namespace

void init_gl_renderer() {
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "vorrel_gl_fixed";
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  if (!vertex_buffer) glGenBuffers(1, &vertex_buffer);
  if (!index_buffer) glGenBuffers(1, &index_buffer);
}

void render_gl_draw_data(const ImDrawData* data) {
  const ImVec2 scale = data->FramebufferScale;
  const int fb_width = static_cast<int>(data->DisplaySize.x * scale.x);
  const int fb_height = static_cast<int>(data->DisplaySize.y * scale.y);
  if (fb_width <= 0 || fb_height <= 0) return;
  set_draw_state(*data, fb_width, fb_height);
  const ImVec2 origin = data->DisplayPos;
  constexpr GLenum INDEX_TYPE = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->VtxBuffer.Size) * sizeof(ImDrawVert),
                 list->VtxBuffer.Data, GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->IdxBuffer.Size) * sizeof(ImDrawIdx),
                 list->IdxBuffer.Data, GL_STREAM_DRAW);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) {
        if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
          set_draw_state(*data, fb_width, fb_height);
        } else {
          cmd.UserCallback(list, &cmd);
        }
        continue;
      }
      const ImVec2 clip_min((cmd.ClipRect.x - origin.x) * scale.x, (cmd.ClipRect.y - origin.y) * scale.y);
      const ImVec2 clip_max((cmd.ClipRect.z - origin.x) * scale.x, (cmd.ClipRect.w - origin.y) * scale.y);
      if (clip_max.x <= clip_min.x || clip_max.y <= clip_min.y) continue;
      // GL's scissor counts rows from the bottom.
      glScissor(static_cast<int>(clip_min.x), static_cast<int>(fb_height - clip_max.y),
                static_cast<int>(clip_max.x - clip_min.x), static_cast<int>(clip_max.y - clip_min.y));
      // Offsets into the bound buffers, from the command's first vertex.
      const size_t first = cmd.VtxOffset * sizeof(ImDrawVert);
      glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), buffer_offset(first + offsetof(ImDrawVert, pos)));
      glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), buffer_offset(first + offsetof(ImDrawVert, uv)));
      glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), buffer_offset(first + offsetof(ImDrawVert, col)));
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(cmd.GetTexID())));
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), INDEX_TYPE,
                     buffer_offset(cmd.IdxOffset * sizeof(ImDrawIdx)));
    }
  }
}

}  // namespace vorrel
