#include <GL/gl.h>

#include <cstring>

#include "app/textures.h"

namespace vorrel {

namespace {

// Beyond GL 1.1, which is all GL/gl.h declares.
constexpr GLenum CLAMP_TO_EDGE = 0x812F;
constexpr GLenum MAJOR_VERSION = 0x821B, MINOR_VERSION = 0x821C;
constexpr GLenum R8 = 0x8229;
constexpr GLenum TEXTURE_SWIZZLE_RGBA = 0x8E46;

// Texture swizzles: GL 3.3, or an extension before it.
bool has_texture_swizzle() {
  GLint major = 0, minor = 0;
  glGetIntegerv(MAJOR_VERSION, &major);
  glGetIntegerv(MINOR_VERSION, &minor);
  if (major > 3 || (major == 3 && minor >= 3)) return true;
  const auto* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return ext && (std::strstr(ext, "GL_ARB_texture_swizzle") || std::strstr(ext, "GL_EXT_texture_swizzle"));
}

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
  static const bool alpha_only = has_texture_swizzle();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  if (alpha_only) {
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  } else {
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  if (font_texture) glDeleteTextures(1, &font_texture);
  glGenTextures(1, &font_texture);
  glBindTexture(GL_TEXTURE_2D, font_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (alpha_only) {
    glTexImage2D(GL_TEXTURE_2D, 0, R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    // Sampled as white with the glyph's coverage as alpha, as the RGBA atlas is.
    const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, TEXTURE_SWIZZLE_RGBA, swizzle);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  }
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_texture)));
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

}  // namespace vorrel
