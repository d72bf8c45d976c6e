/*
 * Tests the way from a picture file to its thumbnail and on to a texture. load_thumbnail takes the
 * file at thumb_path or makes it from the full picture; TextureCache uploads the result and keeps
 * the ones shown last. CountingTextures stands in for the GPU and counts uploads and releases. It
 * must outlive the cache, which releases what it still holds when it is destroyed.
 */
#include "ui/render/textures.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "config/paths.h"
#include "gui_history_fixture.h"
#include "support/temp_dir.h"

using namespace vorrel;

namespace {

// Every byte is 200, as only the size matters to these tests. The cast makes the product a size_t
// before it can wrap in 32 bits.
RgbaImage picture(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 200)};
  return img;
}

// Makes the parent folders first, so that it can also write to a thumbnail's path before anything
// else has.
std::filesystem::path write_png(const std::filesystem::path& p, const RgbaImage& img) {
  std::filesystem::create_directories(p.parent_path());
  EXPECT_TRUE(write_file(p, *encode_png(img)));
  return p;
}

}  // namespace

TEST(Thumbnails, AnExistingThumbnailFileIsUsedWithoutTheFullPicture) {
  test::TempDir dir;
  auto full = dir.path() / "images" / "a.png";
  std::filesystem::create_directories(full.parent_path());
  // This cannot be decoded, so a size of 30x20 can only come from the thumbnail file.
  ASSERT_TRUE(write_file(full, "not a picture"));
  write_png(thumb_path(full), picture(30, 20));
  auto t = load_thumbnail(full);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 30u);
  EXPECT_EQ(t->height, 20u);
}

TEST(Thumbnails, AMissingThumbnailIsMadeAgainFittedIntoTheBox) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  // The sizes fit a box 240 wide and 88 high. 480x88 is halved for its width to 240x44, 240x176 is
  // halved for its height to 120x88, and 100x50 fits already and is not enlarged.
  for (Case c : {Case{100, 50, 100, 50}, Case{480, 88, 240, 44}, Case{240, 176, 120, 88}}) {
    test::TempDir dir;
    auto full = write_png(dir.path() / "images" / "p.png", picture(c.w, c.h));
    auto t = load_thumbnail(full);
    ASSERT_TRUE(t);
    EXPECT_EQ((ImageSize{t->width, t->height}), (ImageSize{c.tw, c.th})) << c.w << "x" << c.h;
    // The new thumbnail is also written to its file, where the next load finds it.
    EXPECT_EQ(png_dimensions(thumb_path(full)), (ImageSize{c.tw, c.th}));
  }
}

TEST(Thumbnails, UndecodablePicturesGiveNoneAndTheCacheRemembers) {
  test::TempDir dir;
  auto bad = dir.path() / "bad.png";
  ASSERT_TRUE(write_file(bad, "garbage"));
  EXPECT_FALSE(load_thumbnail(bad));
  EXPECT_FALSE(load_thumbnail(dir.path() / "missing.png"));
  test::CountingTextures gpu;
  TextureCache cache(gpu);
  EXPECT_FALSE(cache.thumb_texture(bad.string()));
  // Now it would decode, but the failure stays cached.
  write_png(bad, picture(4, 4));
  EXPECT_FALSE(cache.thumb_texture(bad.string()));
  EXPECT_EQ(gpu.uploads, 0);
}

TEST(Thumbnails, CacheKeepsTheLast200ShownAndReleasesEvictedTextures) {
  test::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 201; ++i)
    paths.push_back(write_png(dir.path() / "images" / (std::to_string(i) + ".png"), picture(2, 2)).string());
  test::CountingTextures gpu;
  {
    TextureCache cache(gpu);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(cache.thumb_texture(paths[i]));
    cache.thumb_texture(paths[0]);  // shown again: moves to the end
    EXPECT_EQ(cache.order().back(), paths[0]);
    // The 201st picture. paths[0] has just moved to the end, so paths[1] is now first in line to
    // go.
    cache.thumb_texture(paths[200]);
    EXPECT_EQ(cache.size(), 200u);
    EXPECT_FALSE(cache.contains(paths[1]));  // shown longest ago
    EXPECT_TRUE(cache.contains(paths[0]));
    EXPECT_EQ(gpu.uploads, 201);
    EXPECT_EQ(gpu.releases, 1);
    // 201 pictures take turns in 200 places: after the first hit on paths[0], each call wants the
    // very texture that was last evicted, so each one evicts and uploads.
    for (int round = 0; round < 3; ++round)
      for (const auto& p : paths) {
        cache.thumb_texture(p);
        ASSERT_LE(gpu.uploads - gpu.releases, static_cast<int>(THUMB_TEXTURE_LIMIT));  // never one more, even briefly
      }
    EXPECT_EQ(cache.size(), THUMB_TEXTURE_LIMIT);
  }
  EXPECT_EQ(gpu.uploads - gpu.releases, 0);  // the cache's textures go with it
}

TEST(Thumbnails, PngDimensionsReadOnlyTheHeader) {
  test::TempDir dir;
  auto png = write_png(dir.path() / "x.png", picture(123, 45));
  EXPECT_EQ(png_dimensions(png), (ImageSize{123, 45}));
  // The header alone is enough: the rest of the file is not read.
  std::string head = test::read_all(png).substr(0, 24);
  // 24 bytes are the signature (8), the first chunk's length and type (8), the width (4) and the
  // height (4).
  test::write_all(dir.path() / "head.png", head);
  EXPECT_EQ(png_dimensions(dir.path() / "head.png"), (ImageSize{123, 45}));
  // 20 bytes end after the width; without the height no size is given.
  test::write_all(dir.path() / "short.png", head.substr(0, 20));
  EXPECT_FALSE(png_dimensions(dir.path() / "short.png"));
  // With 44 bytes this is long enough, so it is refused for its content and not its length.
  test::write_all(dir.path() / "j.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, '\0'));
  EXPECT_FALSE(png_dimensions(dir.path() / "j.jpg"));
  EXPECT_FALSE(png_dimensions(dir.path() / "missing.png"));
}
