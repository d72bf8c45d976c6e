#pragma once
// Thumbnails of picture entries and the cache of their textures (at most
// THUMB_TEXTURE_LIMIT, least recently shown evicted). UI thread only.
#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "clip/image.h"

namespace vorrel {

// Where textures come from: the software renderer in the program, a counting fake in
// tests.
struct TextureBackend {
  virtual ~TextureBackend() = default;
  // Linear filtering, clamp to edge, no mipmaps; none when the upload failed.
  virtual std::optional<ImTextureID> upload(const RgbaImage& image, const std::string& name) = 0;
  virtual void release(ImTextureID texture) = 0;
};

struct Texture {
  ImTextureID id = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
};

inline constexpr size_t THUMB_TEXTURE_LIMIT = 200;

// The thumbnail of a picture: its thumbnail file when it reads, else the picture
// fitted into THUMB_MAX_SIZE (and the thumbnail file written again).
std::optional<RgbaImage> load_thumbnail(const std::filesystem::path& image_path);

// Textures of pictures by path, at most `limit`, made by `loader` on first use.
class TextureCache {
 public:
  using Loader = std::function<std::optional<RgbaImage>(const std::filesystem::path&)>;
  explicit TextureCache(TextureBackend& backend, size_t limit = THUMB_TEXTURE_LIMIT, Loader loader = load_thumbnail)
      : backend_(&backend), limit_(limit), loader_(std::move(loader)) {}
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;
  ~TextureCache();

  // The thumbnail texture of a picture, loaded on first use; a failure is kept as none
  // (not retried while the key stays cached).
  std::optional<Texture> thumb_texture(const std::string& image_path) { return texture(image_path); }
  std::optional<Texture> texture(const std::string& image_path);
  size_t size() const { return map_.size(); }
  const std::vector<std::string>& order() const { return order_; }
  bool contains(const std::string& key) const { return map_.count(key) != 0; }

 private:
  void evict_oldest();
  TextureBackend* backend_;
  size_t limit_;
  Loader loader_;
  std::unordered_map<std::string, std::optional<Texture>> map_;
  std::vector<std::string> order_;  // least recently shown first
};

// The whole picture of a file in any format the decoder knows.
std::optional<RgbaImage> load_full_image(const std::filesystem::path& path);

// Width and height from a PNG's IHDR (the first 24 bytes only).
std::optional<ImageSize> png_dimensions(const std::filesystem::path& path);

}  // namespace vorrel
