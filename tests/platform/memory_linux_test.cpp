// The page advice for big buffers is only advice: whatever the system makes of it, the
// bytes stay as they were, and a grown buffer keeps what it held.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace vorrel::platform {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

TEST(LargePages, AdviceOverAnyRangeLeavesTheBytesAsTheyWere) {
  constexpr size_t SIZE = size_t{9} << 20;
  const std::string expected = pattern(SIZE);
  std::string block = expected;
  struct Range {
    size_t offset, size;
  };
  // Whole blocks, odd pieces across page and large-page bounds, empty and tiny ranges.
  const Range ranges[] = {{0, SIZE},     {1, SIZE - 1}, {4095, 3}, {12345, (size_t{2} << 20) + 17},
                          {SIZE / 2, 0}, {SIZE - 1, 1}};
  for (const auto& r : ranges) {
    advise_large_pages(block.data() + r.offset, r.size);
    populate_pages(block.data() + r.offset, r.size);
    prefer_large_pages(block.data() + r.offset, r.size);
    ASSERT_TRUE(block == expected) << "offset " << r.offset << ", size " << r.size;
  }
}

TEST(LargePages, AGrownBufferKeepsWhatItHeld) {
  std::string text = pattern(3 << 20);
  std::string copy = text;
  reserve_large(text, size_t{8} << 20);
  EXPECT_GE(text.capacity(), size_t{8} << 20);
  EXPECT_TRUE(text == copy);
  reserve_large(text, 10);  // never shrinks
  EXPECT_GE(text.capacity(), size_t{8} << 20);
  EXPECT_TRUE(text == copy);

  const std::vector<uint8_t> held(copy.begin(), copy.end());
  std::vector<uint8_t> pixels = held;
  reserve_large(pixels, size_t{16} << 20);
  EXPECT_GE(pixels.capacity(), size_t{16} << 20);
  EXPECT_TRUE(pixels == held);
}

}  // namespace
}  // namespace vorrel::platform
