/*
 * Creates and deletes OpenGL textures and hands them to the UI library as ImTextureID values that
 * simply carry the GL texture name. Images go through one shared backend object, which keeps no
 * record of what it made, so whoever receives an id has to give it back for release. The font
 * atlas takes a separate path with its own texture name, replaced at each upload. GL is called
 * directly throughout, so the calling thread needs a current context.
 */
#include <GL/gl.h>

#include "app/textures.h"

namespace vorrel {

namespace {

// Beyond GL 1.1, which is all GL/gl.h declares.
constexpr GLenum CLAMP_TO_EDGE = 0x812F;

// Zero until the first font upload; kept so that the next upload can delete the texture it
// replaces.
GLuint font_texture = 0;

struct GlTextures : TextureBackend {
  std::optional<ImTextureID> upload(const RgbaImage& image, const std::string&) override {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    GLuint tex = 0;
    glGenTextures(1, &tex);
    if (tex == 0) return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex));
  }
  void release(ImTextureID texture) override {
    GLuint tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(texture));
    glDeleteTextures(1, &tex);
  }
};

}  // namespace

TextureBackend& gl_texture_backend() {
  static GlTextures backend;
  return backend;
}

void upload_font_texture(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  // The binding is read here and put back at the end, so the caller's bound texture survives a
  // font upload.
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  if (font_texture) glDeleteTextures(1, &font_texture);
  glGenTextures(1, &font_texture);
  glBindTexture(GL_TEXTURE_2D, font_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // One byte per pixel makes a row exactly width bytes long. With GL's default alignment of 4, a
  // 510-wide atlas would be read as rows of 512 bytes and come out skewed.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // An alpha texture: the renderer's texture stage modulates the vertex colour's alpha
  // by it and keeps the colour, as a white RGBA atlas would.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA8, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, pixels);
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_texture)));
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

}  // namespace vorrel
