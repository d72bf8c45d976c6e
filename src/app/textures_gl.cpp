#include <GL/gl.h>

#include "app/textures.h"

namespace vorrel {

namespace {

struct GlTextures : TextureBackend {
  std::optional<ImTextureID> upload(const RgbaImage& image, const std::string&) override {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    GLuint tex = 0;
    glGenTextures(1, &tex);
    if (tex == 0) return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F /* GL_CLAMP_TO_EDGE */);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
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

}  // namespace vorrel
