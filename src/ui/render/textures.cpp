/*
 * Keeps pictures' textures in a bounded cache and produces the images for them. A lookup moves a
 * known key to the back of the order list; an unknown one evicts from the front, runs the loader,
 * uploads the result and records it. The map and the order list hold the same keys, so both change
 * together.
 */
#include "ui/render/textures.h"

#include <algorithm>
#include <fstream>

#include "base/fs.h"
#include "config/paths.h"

namespace vorrel {

TextureCache::~TextureCache() {
  for (auto& [key, tex] : map_)
    if (tex) backend_->release(tex->id);
}

std::optional<Texture> TextureCache::texture(const std::string& key) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    // Linear in the number of cached keys. Erasing before pushing keeps each key in the list once.
    std::erase(order_, key);
    order_.push_back(key);
  } else {
    // Room first, so that no more than the limit of textures ever exists at once.
    while (order_.size() >= limit_) evict_oldest();
    std::optional<Texture> tex;
    if (auto img = loader_(key)) {
      if (auto id = backend_->upload(*img, key)) tex = Texture{*id, img->width, img->height};
    }
    // A failed load or upload is stored as none and takes up a slot like a texture, until eviction
    // lets the key be tried again.
    it = map_.emplace(key, tex).first;
    order_.push_back(key);
  }
  std::optional<Texture> result = it->second;
  while (order_.size() > limit_) evict_oldest();
  return result;
}

void TextureCache::evict_oldest() {
  auto old = map_.find(order_.front());
  if (old != map_.end()) {
    // Entries kept as none own no texture, so there is nothing to release for them.
    if (old->second) backend_->release(old->second->id);
    map_.erase(old);
  }
  order_.erase(order_.begin());
}

std::optional<RgbaImage> load_thumbnail(const std::filesystem::path& image_path) {
  const std::filesystem::path thumb = thumb_path(image_path);
  // A thumbnail file that is missing or doesn't decode falls through to the full picture.
  if (auto bytes = read_file(thumb)) {
    if (auto img = decode_image(*bytes)) return std::move(*img);
  }
  auto bytes = read_file(image_path);
  if (!bytes) return std::nullopt;
  auto full = decode_image(*bytes);
  if (!full) return std::nullopt;
  RgbaImage small = make_thumbnail(*full);
  // Made again on a later call when any of this fails.
  if (auto png = encode_png(small)) {
    std::error_code ec;
    std::filesystem::create_directories(thumb.parent_path(), ec);
    // Silent: the thumbnail is made again on a later call.
    (void)write_file(thumb, *png);
  }
  return small;
}

std::optional<RgbaImage> load_full_image(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto img = decode_image(*bytes);
  if (!img) return std::nullopt;
  return std::move(*img);
}

std::optional<ImageSize> png_dimensions(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char h[24];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  static constexpr unsigned char SIG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (!std::equal(SIG, SIG + 8, h) || !std::equal(h + 12, h + 16, "IHDR")) return std::nullopt;
  // PNG stores its numbers high byte first: 00 00 01 2C gives 256 + 44 = 300. Widening before the
  // shift keeps a high byte out of int's sign bit.
  auto be32 = [&](int o) {
    return (uint32_t{h[o]} << 24) | (uint32_t{h[o + 1]} << 16) | (uint32_t{h[o + 2]} << 8) | uint32_t{h[o + 3]};
  };
  return ImageSize{be32(16), be32(20)};
}

}  // namespace vorrel
