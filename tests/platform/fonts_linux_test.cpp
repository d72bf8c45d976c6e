#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vorrel::platform
