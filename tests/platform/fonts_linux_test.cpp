#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/env_var.h"
#include "platform/fonts.h"
#include "support/temp_dir.h"

namespace vorrel::platform {
namespace {

// The pages a bake read are handed back after it; the next bake reads the same bytes.
TEST(FontFile, BytesStayTheSameAfterThePagesAreReleased) {
  test::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < (1 << 20); ++i) content += "glyph data " + std::to_string(i) + "\n";
  test::write_all(dir.path() / "face.ttc", content);

  auto file = open_font_file(dir.path() / "face.ttc");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->bytes(), content);
  for (int round = 0; round < 2; ++round) {
    file->release_pages();
    EXPECT_EQ(file->bytes(), content) << round;
  }
  EXPECT_FALSE(open_font_file(dir.path() / "missing.ttc"));
  test::write_all(dir.path() / "empty.ttc", "");
  EXPECT_FALSE(open_font_file(dir.path() / "empty.ttc"));
}

// A test's data folder keeps the fonts' cache out of the user's own: whatever the
// XDG folders were, the cache is under the test's HOME, and they come back after.
TEST(UserCacheDir, ATestsDataFolderKeepsTheCacheUnderItsHome) {
  test::TempDir user;
  const std::string cache = (user.path() / "cache").string();
  test::EnvVar xdg_cache("XDG_CACHE_HOME", cache);
  test::EnvVar xdg_data("XDG_DATA_HOME", (user.path() / "data").string());
  test::EnvVar xdg_config("XDG_CONFIG_HOME", (user.path() / "config").string());
  {
    test::TempDataDir data;
    EXPECT_EQ(user_cache_dir(), data.home() / ".cache" / "vorrel");
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), nullptr);
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
  }
  EXPECT_EQ(user_cache_dir(), user.path() / "cache" / "vorrel");
  EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), (user.path() / "config").c_str());
}

}  // namespace
}  // namespace vorrel::platform
