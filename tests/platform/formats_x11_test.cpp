// Conversions between the fixed clipboard representations and X11 targets.
#include "platform/x11/formats_x11.h"

#include <gtest/gtest.h>

namespace vorrel::platform::x11 {
namespace {

// Shifts take the bytes out lowest first, so the result is the same on a host of either byte
// order: le32(20) is 14 00 00 00 in hex.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// The header is five 32-bit words: the offset of the list (20, right after the header), three
// zeros here, and 1 for two-byte characters.
TEST(FileDropBlock, BuildsTheWideLayoutAndParsesItBack) {
  std::string block = build_file_drop({"/a", "/我"});
  // Each path ends with a two-byte zero and one more ends the list, so "/a" takes 6 bytes, "/我"
  // (U+6211, stored 11 62) takes 6 and the end takes 2. The length 14 is spelled out because the
  // literal holds zero bytes that would otherwise cut it short.
  std::string expected =
      le32(20) + le32(0) + le32(0) + le32(0) + le32(1) + std::string("/\0a\0\0\0/\0\x11\x62\0\0\0\0", 14);
  EXPECT_EQ(block, expected);
  EXPECT_EQ(parse_file_drop(block), (std::vector<std::string>{"/a", "/我"}));

  // With no paths there is still the 20-byte header and the two-byte end of the list, 22 bytes in
  // all.
  std::string empty = build_file_drop({});
  EXPECT_EQ(empty.size(), 22u);
  EXPECT_EQ(parse_file_drop(empty), std::vector<std::string>{});
}

TEST(FileDropBlock, AcceptsNarrowListsAndRejectsBadHeaders) {
  // A last header word of 0 means one byte per character, so the terminators are single zero bytes
  // too.
  std::string narrow = le32(20) + le32(0) + le32(0) + le32(0) + le32(0) + std::string("/x\0/y\0\0", 7);
  EXPECT_EQ(parse_file_drop(narrow), (std::vector<std::string>{"/x", "/y"}));
  // A list without its final terminators still yields its paths.
  std::string cut = le32(20) + le32(0) + le32(0) + le32(0) + le32(1) + std::string("/\0z\0", 4);
  EXPECT_EQ(parse_file_drop(cut), std::vector<std::string>{"/z"});
  // 19 bytes are one short of a header. The next two blocks have all 20, but their list offsets
  // point into the header (4) and past the end of the block (100).
  EXPECT_FALSE(parse_file_drop(std::string(19, '\0')));
  EXPECT_FALSE(parse_file_drop(le32(4) + std::string(16, '\0')));
  EXPECT_FALSE(parse_file_drop(le32(100) + std::string(16, '\0')));
}

TEST(UriList, EncodesPathsAndDecodesOnlyLocalFileUris) {
  // Space and percent are escaped, a character outside ASCII is escaped byte by byte from its
  // UTF-8 form, and every line, the last one too, ends in CRLF.
  EXPECT_EQ(paths_to_uri_list({"/tmp/a b%.txt", "/文"}).value(), "file:///tmp/a%20b%25.txt\r\nfile:///%E6%96%87\r\n");
  // What is not an absolute path has no file URI ("file://relative" names a host).
  for (const char* bad : {"relative/x.txt", " /tmp/leading-space", "", "~/x"}) {
    // One bad path fails the whole list, even beside a good one, and the error quotes the path at
    // fault.
    auto list = paths_to_uri_list({"/ok", bad});
    ASSERT_FALSE(list) << bad;
    EXPECT_EQ(list.error().full_text(), std::string("文件列表只能包含绝对路径: \"") + bad + "\"");
    EXPECT_FALSE(paths_to_gnome_copied_files({bad})) << bad;
  }
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  // Lines may end in LF or CRLF. Comments, blank lines, other schemes and other hosts are skipped
  // without failing the rest, while malformed escapes such as %zz stay as literal text, and a
  // query or fragment is cut off the path.
  const Case cases[] = {
      {"file:///tmp/a%20b.txt\r\nfile:///x\r\n", {"/tmp/a b.txt", "/x"}},
      {"# comment\nfile:///x\n\n", {"/x"}},
      {"file://localhost/srv/f", {"/srv/f"}},
      {"FILE:///upper", {"/upper"}},
      {"file:/short/form", {"/short/form"}},
      {"http://example.com/a\nfile://otherhost.invalid/b\nfile:///c", {"/c"}},
      {"file:///bad%zzescape%4", {"/bad%zzescape%4"}},
      {"file:///q?x=1#frag", {"/q"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_list_to_paths(c.list), c.paths) << c.list;
}

TEST(GnomeCopiedFiles, ReadsCopyAndCutLists) {
  // The first line is the action and the URIs follow it, with no newline after the last one.
  EXPECT_EQ(paths_to_gnome_copied_files({"/a b"}).value(), "copy\nfile:///a%20b");
  EXPECT_EQ(gnome_copied_files_to_paths("copy\nfile:///a\nfile:///b"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(gnome_copied_files_to_paths("cut\nfile:///a\n"), std::vector<std::string>{"/a"});
  // When the action line is absent the first line is itself a path; an action with nothing after
  // it gives an empty list.
  EXPECT_EQ(gnome_copied_files_to_paths("file:///a"), std::vector<std::string>{"/a"});
  EXPECT_EQ(gnome_copied_files_to_paths("copy"), std::vector<std::string>{});
}

TEST(Text, ConvertsBetweenUtf16AndTheX11Encodings) {
  // The UTF-16 result carries a two-byte terminator: two characters give 4 bytes, plus 2.
  EXPECT_EQ(utf8_to_utf16le("aé"), std::string("a\0\xe9\0\0\0", 6));
  // Reading stops at the first zero unit, so the "c" behind it is not returned.
  EXPECT_EQ(utf16le_to_utf8(std::string("a\0b\0\0\0c\0", 8)), "ab");
  EXPECT_EQ(utf16le_to_utf8(std::string("\x3d\xd8", 2)), "\xEF\xBF\xBD");  // unpaired surrogate
  EXPECT_EQ(utf16le_to_utf8(std::string("a\0b", 3)), "a");                 // odd byte dropped
  EXPECT_EQ(latin1_to_utf8("caf\xe9"), "café");
  // A character Latin-1 can't hold becomes a question mark instead of failing the conversion.
  EXPECT_EQ(utf8_to_latin1("café 中"), "caf\xe9 ?");
}

TEST(BmpFile, HeaderOffsetFollowsTheBitmapLayout) {
  // Builds the header of a 1x1 bitmap: 40 bytes of fields, padded with zeros up to size for the
  // longer header kinds. No colour table or pixels follow it.
  auto info = [](uint32_t size, uint16_t bits, uint32_t compression, uint32_t used) {
    std::string d = le32(size) + le32(1) + le32(1) + std::string("\x01\0", 2);
    d += static_cast<char>(bits & 0xFF);
    d += static_cast<char>(bits >> 8);
    d += le32(compression) + le32(0) + le32(0) + le32(0) + le32(used) + le32(0);
    d.resize(std::max<size_t>(d.size(), size), '\0');
    return d;
  };
  struct Case {
    std::string dib;
    uint32_t offset;
  };
  // The offset is 14 bytes of file header, the bitmap header, then what lies before the pixels. 8
  // bits with no colour count means 256 entries of 4 bytes: 14 + 40 + 1024 = 1078. Compression 3
  // adds three 4-byte masks after a 40-byte header (66), but none after a 124-byte one (138).
  const Case cases[] = {
      {info(40, 8, 0, 0), 1078},  {info(40, 8, 0, 16), 14 + 40 + 64}, {info(40, 32, 3, 0), 66},
      {info(124, 32, 3, 0), 138}, {info(40, 24, 0, 0), 54},
  };
  for (const auto& c : cases) {
    // The data here ends with its header, so the offset has to come from the header's fields and
    // not from the length.
    std::string bmp = dib_to_bmp_file(c.dib);
    ASSERT_EQ(bmp.size(), c.dib.size() + 14);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(bmp.substr(2, 4), le32(static_cast<uint32_t>(bmp.size())));
    EXPECT_EQ(bmp.substr(10, 4), le32(c.offset));
    EXPECT_EQ(bmp_file_to_dib(bmp), c.dib);
  }
  // The first input has the signature but not a whole header, the second is long enough but has no
  // signature.
  EXPECT_FALSE(bmp_file_to_dib("BM"));
  EXPECT_FALSE(bmp_file_to_dib(std::string(20, 'x')));
}

}  // namespace
}  // namespace vorrel::platform::x11
