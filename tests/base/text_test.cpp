#include <gtest/gtest.h>

#include <cstdint>

#include "base/text.h"

using namespace vorrel;

TEST(Text, Utf16RoundTripAndUnpairedSurrogates) {
  std::u16string units = u"a中😀";
  EXPECT_EQ(utf16_to_utf8(units), "a中😀");
  EXPECT_EQ(utf8_to_utf16("a中😀"), units);
  // A lone high surrogate, a lone low surrogate, and a high one at the very end.
  std::u16string bad = {u'x', 0xD800, u'y', 0xDC00, 0xD83D};
  EXPECT_EQ(utf16_to_utf8(bad), "x\uFFFDy\uFFFD\uFFFD");
}

TEST(Text, LossyUtf8ReplacesInvalidBytes) {
  EXPECT_TRUE(is_valid_utf8("中文"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(utf8_lossy("\xe4\xb8"), "\uFFFD\uFFFD");  // truncated sequence
}

TEST(Text, LongAsciiRunsAroundOtherBytes) {
  // ASCII is taken eight bytes at a time: a character or a bad byte at every offset
  // around a word, after runs of every length, must be seen as if byte by byte.
  for (const std::string& odd : {std::string("中"), std::string("😀"), std::string("é"), std::string("\xff"),
                                 std::string("\xe4\xb8"), std::string("\x80")}) {
    bool valid = odd != "\xff" && odd != "\xe4\xb8" && odd != "\x80";
    size_t odd_units = odd == "😀" ? 2 : 1;
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {size_t{0}, size_t{3}, size_t{8}, size_t{17}}) {
        std::string text = std::string(before, 'a') + odd + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), valid) << before << " + " << after;
        if (valid) {
          EXPECT_EQ(utf16_length(text), before + odd_units + after) << before << " + " << after;
        }
      }
    }
  }
  EXPECT_EQ(utf16_length(std::string(4096, 'q') + "中😀" + std::string(9, 'q')), 4096u + 3 + 9);
}

TEST(Text, TruncateCountsCharactersNotBytes) {
  struct Case {
    const char* in;
    size_t n;
    const char* truncated;
    const char* cut;
  } cases[] = {
      {"abc", 3, "abc", "abc"}, {"abcd", 3, "abc…", "abc"}, {"中文字符", 2, "中文…", "中文"}, {"😀😀", 1, "😀…", "😀"},
      {"", 0, "", ""},          {"x", 0, "…", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.in, c.n), c.truncated) << c.in;
    EXPECT_EQ(cut_chars(c.in, c.n), c.cut) << c.in;
  }
  EXPECT_EQ(char_count("中a😀"), 3u);
}

TEST(Text, TrimUnicodeIncludesIdeographicSpace) {
  EXPECT_EQ(trim_unicode("\u3000 a b\t\u3000"), "a b");
  EXPECT_EQ(trim_unicode(" \u00a0 "), "");
  EXPECT_EQ(trim_ascii("\r\n x \t"), "x");
}

// The end is found from the back: broken sequences near it are kept as they are, and
// a space after them still goes.
TEST(Text, TrimUnicodeAtTheEndOfBrokenText) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xE3\x80\x80", "a"},
      {"a\x80", "a\x80"},
      {"a \xE3\x80", "a \xE3\x80"},
      {"\xE3\xE3\x80\x80", "\xE3"},
      {"\xC2\xA0x\xC2\xA0\xC2\xA0", "x"},
      {"x \x80\x80\x80\x80 ", "x \x80\x80\x80\x80"},
      {"\xF0\x80\x80\x80", "\xF0\x80\x80\x80"},
      {"\xE3\x80\x80\xE3\x80\x80", ""},
      {"\x80", "\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode(in), want) << in;
}

TEST(Text, SplitLinesDropsCrBeforeLfOnly) {
  EXPECT_EQ(split_lines("a\r\nb\rc\n"), (std::vector<std::string>{"a", "b\rc"}));
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, ReplaceAllDoesNotRescanReplacedText) {
  EXPECT_EQ(replace_all("{c} and {c}", "{c}", "x"), "x and x");
  EXPECT_EQ(replace_all("{c}", "{c}", "{c}{c}"), "{c}{c}");
  EXPECT_EQ(replace_all("none", "{c}", "x"), "none");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

TEST(Text, ReplacedSizeIsCountedWithoutBuildingTheText) {
  EXPECT_EQ(count_occurrences("{c}{c}{c", "{c}"), 2u);
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);  // as replace_all: no overlaps
  EXPECT_EQ(count_occurrences("abc", ""), 0u);
  EXPECT_EQ(replaced_size("x {c} {c}", "{c}", 10, 100), 23u);
  EXPECT_EQ(replaced_size("x {c} {c}", "{c}", 10, 23), 23u);
  EXPECT_EQ(replaced_size("x {c} {c}", "{c}", 10, 22), std::nullopt);
  EXPECT_EQ(replaced_size("x {c} {c}", "{c}", 0, 3), 3u);
  EXPECT_EQ(replaced_size("long text", "{c}", 5, 3), std::nullopt);
  // A count and a size whose product overflows is over any bound, not a small number.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "{c}";
  EXPECT_EQ(replaced_size(many, "{c}", SIZE_MAX / 10, SIZE_MAX), std::nullopt);
}
