/*
 * Pins hashing, base64, log time text and error joining to fixed expected results.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"
#include "base/hash.h"
#include "base/time.h"

using namespace vorrel;

TEST(Hash, Sha256HexKnownValues) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, Base64RoundTripAndRejectsGarbage) {
  // Lengths 0 to 4 reach every padding form, and the last string needs its explicit length 3
  // because it starts with a zero byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    EXPECT_EQ(base64_decode(enc), s) << enc;
  }
  EXPECT_EQ(base64_encode(std::string_view("foob")), "Zm9vYg==");
  // Refused in turn: a character outside the alphabet, a length that is no multiple of four, and
  // padding before the end.
  EXPECT_EQ(base64_decode("Zm9v!"), std::nullopt);
  EXPECT_EQ(base64_decode("Zm9"), std::nullopt);
  EXPECT_EQ(base64_decode("Z=9v"), std::nullopt);
}

TEST(Time, LogTimeFormatHasMilliseconds) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  auto s = format_local_time("%H:%M:%S%.3f", t);
  // The hour depends on the local zone, so only the 123 left over from the milliseconds is matched
  // exactly.
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d\d:\d\d:\d\d\.123)"))) << s;
  EXPECT_GT(unix_now_ms(), 1700000000000);
}

TEST(ErrorChain, FullTextJoinsCauses) {
  Error inner = Error::with_cause("读取 PDF 失败", "bad xref");
  Error outer = Error::wrap("任务失败", inner);
  EXPECT_EQ(outer.full_text(), "任务失败: 读取 PDF 失败: bad xref");
  EXPECT_EQ(Error("x").full_text(), "x");
}
