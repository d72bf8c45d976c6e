/*
 * Drives the clipboard reads and writes against a fake clipboard that counts calls, answers busy
 * for a set number of times and fails on request. Small helpers build the raw bytes of each
 * format, and the expected PNGs and hashes come from the same encoder and hash function as the
 * data. The read tests follow the order files, picture, text, and show what makes a read go on to
 * the next format. The write tests check the stored bytes, the retries, and that a returned hash
 * equals the one a later read computes.
 */
#include "clip/clipboard.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/text.h"
#include "platform/fake/clipboard_fake.h"
#include "png_parts.h"
#include "support/temp_dir.h"

namespace vorrel {
namespace {

using platform::ClipData;
using platform::ClipFormat;
using platform::fake::FakeClipboard;

// Writes each unit low byte first, so U+4E2D becomes 2D 4E. With `terminated` one NUL unit, two
// zero bytes, follows; the tests leave it out to show that text may also end where the data ends.
std::string utf16le(std::u16string_view units, bool terminated = true) {
  std::string out;
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  if (terminated) out.append(2, '\0');
  return out;
}
std::string utf16le_of(std::string_view text) { return utf16le(utf8_to_utf16(text)); }

// The pixels depend only on the size and `seed`, so a test can build the same picture again and
// compare bytes. Alpha runs from 200 to 249 and is never opaque, so a format that lost it would
// fail the comparison.
RgbaImage picture(uint32_t w, uint32_t h, uint8_t seed = 0) {
  RgbaImage img{w, h, {}};
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    img.pixels.insert(img.pixels.end(), {static_cast<uint8_t>(i + seed), static_cast<uint8_t>(i / 3),
                                         static_cast<uint8_t>(seed * 5), static_cast<uint8_t>(200 + i % 50)});
  return img;
}

std::string png_of(const RgbaImage& img) { return encode_png(img).value(); }

ClipData text_data(std::string_view text) { return {ClipFormat::UnicodeText, utf16le_of(text)}; }

// `png` (one image data chunk, RGBA) with an unknown filter in row `y`.
std::string rows_damaged(std::string_view png, uint32_t w, uint32_t h, uint32_t y) {
  // Each PNG row is one filter byte followed by four bytes a pixel: 1201 bytes for a width of 300,
  // so the filter of row 60 lies at 72060.
  size_t row = size_t{w} * 4 + 1;
  std::string rows = test::filtered_rows_of(png, row * h);
  // PNG defines the filters 0 to 4, so 9 cannot be undone. The size check keeps the index in range
  // should the rows not have been recovered whole.
  if (rows.size() == row * h) rows[row * y] = 9;
  return test::png_of_filtered_rows(w, h, 6, rows);
}

// These three give null both for no content and for content of another kind. The pointer leads
// into the optional passed in, so a caller that uses it afterwards must keep the read in a
// variable of its own; a temporary is good only for a null check within the same expression.
const ClipText* as_text(const std::optional<ClipContent>& c) { return c ? std::get_if<ClipText>(&*c) : nullptr; }
const ClipImage* as_image(const std::optional<ClipContent>& c) { return c ? std::get_if<ClipImage>(&*c) : nullptr; }
const ClipFiles* as_files(const std::optional<ClipContent>& c) { return c ? std::get_if<ClipFiles>(&*c) : nullptr; }

TEST(ReadClipboard, FileListComesFirst) {
  FakeClipboard cb;
  cb.offer({{ClipFormat::Files, build_file_drop({"C:\\a.txt", "D:\\报告.pdf"})},
            {ClipFormat::Png, png_of(picture(3, 3))},
            text_data("text")});
  auto c = read_clipboard(cb);
  auto* f = as_files(c);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->paths, (std::vector<std::string>{"C:\\a.txt", "D:\\报告.pdf"}));
  // The hash of a file list covers the paths joined by single line feeds, not the raw block from
  // the clipboard.
  EXPECT_EQ(f->hash, sha256_hex(std::string("C:\\a.txt\nD:\\报告.pdf")));
  EXPECT_EQ(cb.get_calls(ClipFormat::Png), 0) << "stops at the first usable format";
}

TEST(ReadClipboard, EmptyOrFailedFileListGoesOnToPictureThenText) {
  RgbaImage img = picture(4, 2);
  FakeClipboard cb;
  // The file format is present here but lists no path, which counts as nothing usable and not as
  // an empty result.
  cb.offer({{ClipFormat::Files, build_file_drop({})}, {ClipFormat::Png, png_of(img)}, text_data("t")});
  auto i_read = read_clipboard(cb);
  auto* i = as_image(i_read);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->png, png_of(img));
  // A picture of 4 by 2 needs no shrinking, so its thumbnail is the very same PNG.
  EXPECT_EQ(i->thumb_png, i->png);
  EXPECT_EQ(i->hash, sha256_hex(i->png));

  cb.offer({{ClipFormat::Files, build_file_drop({})}, text_data("only text")});
  auto t_read = read_clipboard(cb);
  auto* t = as_text(t_read);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text, "only text");

  cb.offer({{ClipFormat::Files, build_file_drop({"x"})}, text_data("fallback")});
  // This time the list does hold a path and only reading it fails; an error moves the read on just
  // as an empty list does.
  cb.fail_format(ClipFormat::Files, Error("GetClipboardData failed"));
  auto t2_read = read_clipboard(cb);
  t = as_text(t2_read);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text, "fallback");
}

TEST(ReadClipboard, TextEndsAtTheFirstNul) {
  struct Case {
    std::string data;
    std::optional<std::string> text;
  };
  // The explicit length 7 keeps the NUL and "def" in the data, as the literal alone would end at
  // "abc". A low surrogate without its partner becomes U+FFFD, the bytes EF BF BD. The expected
  // literal is split there because "b" is a hex digit and would be taken into the escape before
  // it.
  std::vector<Case> cases{
      {utf16le(std::u16string(u"abc\0def", 7)), "abc"},
      {utf16le(u"abc"), "abc"},
      {utf16le(u"abc", false) + "\x01", "abc"},  // an odd byte at the end
      {std::string(8, '\0'), std::nullopt},
      {"", std::nullopt},
      {utf16le(u"中文 😀"), "中文 😀"},
      {utf16le(std::u16string{u'a', char16_t(0xDC00), u'b'}),
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    FakeClipboard cb;
    cb.offer({{ClipFormat::UnicodeText, c.data}});
    auto got = read_clipboard(cb);
    // Data that holds no character before its first NUL gives no content at all, not an empty
    // text.
    if (!c.text) {
      EXPECT_FALSE(got);
      continue;
    }
    auto* t = as_text(got);
    ASSERT_NE(t, nullptr) << *c.text;
    EXPECT_EQ(t->text, *c.text);
    EXPECT_EQ(t->hash, sha256_hex(*c.text));
  }
}

// A backend that passes the owner's UTF-8 bytes on unchecked.
struct RawTextClipboard : FakeClipboard {
  std::string raw;
  // Returns `raw` whatever was offered and whatever the limit, so the repair of bad bytes has to
  // happen above the backend.
  Result<std::string> get_text(uint64_t /*max_bytes*/) override { return raw; }
};

TEST(ReadClipboard, TextIsKeptAsValidUtf8WithItsHash) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"BAD \xFF", "BAD \xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"中\xE6\x96文", "中\xEF\xBF\xBD\xEF\xBF\xBD文"},  // a cut character: each byte
      {"fine 文", "fine 文"},
  };
  for (const auto& [raw, text] : cases) {
    SCOPED_TRACE(text);
    RawTextClipboard cb;
    cb.raw = raw;
    cb.offer({text_data("x")});
    auto got = read_clipboard(cb);
    auto* t = as_text(got);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->text, text);
    // The hash is that of the repaired text, not of the bytes received, so text and hash always
    // match each other.
    EXPECT_EQ(t->hash, sha256_hex(text));
  }
}

TEST(ReadClipboard, NothingUsableGivesNone) {
  FakeClipboard cb;
  EXPECT_FALSE(read_clipboard(cb));
  cb.offer({text_data("x")});
  cb.fail_format(ClipFormat::UnicodeText, Error("GetClipboardData failed"));
  // The only format on offer fails, and with nothing left to try the result is none; the caller
  // sees no error.
  EXPECT_FALSE(read_clipboard(cb));
}

TEST(ReadClipboard, ShortBitmapsFallBackToText) {
  for (size_t n : {size_t{12}, size_t{19}}) {
    FakeClipboard cb;
    cb.offer({{ClipFormat::Dib, std::string(n, '\x28')}, text_data("after")});
    // Asked for the picture alone, the read reports why it failed; the full read below drops that
    // error and takes the text.
    EXPECT_EQ(read_clipboard_image(cb).error().full_text(), "DIB 数据过短");
    auto t_read = read_clipboard(cb);
    auto* t = as_text(t_read);
    ASSERT_NE(t, nullptr) << n;
    EXPECT_EQ(t->text, "after");
  }
}

// The zero-height bitmap once aborted the capture in the thumbnail; under every label
// another program can give it, the read now goes on with the text.
TEST(ReadClipboard, ZeroSidedPicturesFallBackToText) {
  std::string dib = test::read_all(std::string(VORREL_CLIP_FIXTURES) + "/dib_zero_height.bin");
  // The bitmap formats start at the info header, while under the PNG label the bytes are handled
  // as a whole picture file, so there the file header goes in front.
  std::string bmp = bmp_file_header(dib) + dib;
  for (auto format : {ClipFormat::Dib, ClipFormat::DibV5, ClipFormat::Png}) {
    FakeClipboard cb;
    cb.offer({{format, format == ClipFormat::Png ? bmp : dib}, text_data("after")});
    auto t_read = read_clipboard(cb);
    auto* t = as_text(t_read);
    ASSERT_NE(t, nullptr) << static_cast<int>(format);
    EXPECT_EQ(t->text, "after");
  }
}

TEST(ReadClipboard, PictureFromEachBitmapFormat) {
  RgbaImage img = picture(300, 100);
  std::string expected_png = png_of(img);
  struct Case {
    const char* name;
    std::vector<ClipData> data;
  };
  std::vector<Case> cases{
      {"png", {{ClipFormat::Png, expected_png}}},
      {"v5", {{ClipFormat::DibV5, encode_dibv5(img)}}},
      {"plain bitmap", {{ClipFormat::Dib, encode_dibv5(img)}}},
      // A damaged PNG leaves the plain bitmap to read.
      {"png damaged", {{ClipFormat::Png, expected_png.substr(0, 100)}, {ClipFormat::Dib, encode_dibv5(img)}}},
      // Rows that fail only once the picture is being encoded: the same.
      {"png rows damaged",
       {{ClipFormat::Png, rows_damaged(expected_png, 300, 100, 60)}, {ClipFormat::Dib, encode_dibv5(img)}}},
  };
  // Every case must end in the same PNG bytes, and so the same hash, whichever format delivered
  // the pixels.
  for (auto& c : cases) {
    FakeClipboard cb;
    cb.offer(c.data);
    auto i_read = read_clipboard(cb);
    auto* i = as_image(i_read);
    ASSERT_NE(i, nullptr) << c.name;
    EXPECT_EQ(i->png, expected_png) << c.name;
    EXPECT_EQ(i->hash, sha256_hex(expected_png));
    // 300 by 100 is scaled by 0.8 to 240 by 80, which keeps the ratio of 3 to 1.
    EXPECT_EQ(decode_image(i->thumb_png).value().width, 240u);
    EXPECT_EQ(decode_image(i->thumb_png).value().height, 80u);
  }
}

TEST(ReadClipboard, PictureReadRetriesABusyClipboardFiveTimes) {
  RgbaImage img = picture(2, 2);
  FakeClipboard cb;
  cb.offer({{ClipFormat::Png, png_of(img)}, text_data("text")});
  // Five busy answers use up the first try and four retries; the fifth retry, call six, gets the
  // picture.
  cb.busy_for(5);
  ASSERT_NE(as_image(read_clipboard(cb)), nullptr);
  EXPECT_EQ(cb.get_calls(ClipFormat::Png), 6);
  auto times = cb.attempt_times();
  ASSERT_EQ(times.size(), 6u);
  for (size_t k = 1; k < times.size(); ++k) EXPECT_GE(times[k] - times[k - 1], CLIPBOARD_RETRY_DELAY);

  // Six busy attempts: the plain bitmap is tried once, then the text.
  FakeClipboard busy;
  busy.offer({{ClipFormat::Png, png_of(img)}, {ClipFormat::Dib, encode_dibv5(img)}, text_data("text")});
  // The seven busy answers are spent exactly: six on the PNG and one on the plain bitmap, which is
  // not retried. The text read is the eighth attempt and finds the clipboard free.
  busy.busy_for(7);
  auto t_read = read_clipboard(busy);
  auto* t = as_text(t_read);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(busy.get_calls(ClipFormat::Png), 6);
  EXPECT_EQ(busy.get_calls(ClipFormat::Dib), 1);
  EXPECT_EQ(busy.get_calls(ClipFormat::UnicodeText), 1);
}

TEST(ReadClipboard, SlowBusyAnswersAreNotRetriedSixTimes) {
  FakeClipboard cb;
  cb.offer({{ClipFormat::Png, png_of(picture(2, 2))}, text_data("text")});
  // A third attempt would get the picture; the time spent stops the retries first.
  cb.busy_for(2, std::chrono::milliseconds(100));
  auto c = read_clipboard(cb);
  EXPECT_NE(as_text(c), nullptr);
  // The count is a range because the retries stop by elapsed time, which varies from run to run.
  // After two attempts both busy answers are used up.
  EXPECT_GE(cb.get_calls(ClipFormat::Png), 1);
  EXPECT_LE(cb.get_calls(ClipFormat::Png), 2);
}

TEST(ReadClipboard, OwnReadsTryOnce) {
  FakeClipboard cb;
  cb.offer({{ClipFormat::Files, build_file_drop({"a"})}, text_data("t")});
  cb.busy_for(1);
  auto files = read_clipboard_files(cb);
  ASSERT_FALSE(files);
  // `message` holds only the outer text; `full_text()` adds the cause after a colon.
  EXPECT_EQ(files.error().message, "打开剪贴板失败");
  EXPECT_TRUE(files.error().full_text().starts_with("打开剪贴板失败: "));
  cb.busy_for(1);
  EXPECT_FALSE(read_clipboard_text(cb));
  // One call for each format: a single busy answer already makes these direct reads fail.
  EXPECT_EQ(cb.get_calls(ClipFormat::Files) + cb.get_calls(ClipFormat::UnicodeText), 2);
}

TEST(ReadClipboard, HugePictureIsRefusedAndTextRead) {
  std::string png = png_of(picture(1, 1));
  // Overwrites four bytes with `v`, highest byte first as PNG stores its numbers: 12000 becomes 00
  // 00 2E E0.
  auto put_be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i) & 0xff);
  };
  // After the 8-byte signature and the 8 bytes of chunk length and type, the width stands at 16
  // and the height at 20. The file now claims 108 million pixels, 432 MB as RGBA, while holding
  // data for one.
  put_be(16, 12000);
  put_be(20, 9000);
  FakeClipboard cb;
  cb.offer({{ClipFormat::Png, png}, text_data("small")});
  auto t_read = read_clipboard(cb);
  auto* t = as_text(t_read);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text, "small");
}

TEST(ReadClipboard, LargeTextIsReadAndTextOverTheCapFailsCleanly) {
  std::string big(2 << 20, 'a');  // 'a' 'a' is U+6161
  FakeClipboard cb;
  cb.offer({{ClipFormat::UnicodeText, big}});
  auto c = read_clipboard(cb);
  auto* t = as_text(c);
  ASSERT_NE(t, nullptr);
  // Two bytes make one unit, and U+6161 takes three bytes in UTF-8: 2097152 bytes read become
  // 3145728 bytes of text.
  EXPECT_EQ(t->text.size(), big.size() / 2 * 3);
  EXPECT_EQ(cb.last_max_bytes(ClipFormat::UnicodeText), MAX_CLIP_TEXT_BYTES);

  // Two bytes more than the cap is one whole UTF-16 unit too many.
  cb.offer({{ClipFormat::UnicodeText, std::string(MAX_CLIP_TEXT_BYTES + 2, 'a')}});
  EXPECT_FALSE(read_clipboard_text(cb));
  EXPECT_FALSE(read_clipboard(cb));
}

TEST(ReadClipboard, EveryReadIsCapped) {
  FakeClipboard cb;
  cb.offer({{ClipFormat::Files, build_file_drop({"/a"})}});
  (void)read_clipboard(cb);
  EXPECT_EQ(cb.last_max_bytes(ClipFormat::Files), MAX_CLIP_FILES_BYTES);
  // Neither byte is a picture, so the PNG fails and the plain bitmap is asked for too; one read
  // records both limits.
  cb.offer({{ClipFormat::Png, "x"}, {ClipFormat::Dib, "y"}});
  (void)read_clipboard(cb);
  EXPECT_EQ(cb.last_max_bytes(ClipFormat::Png), MAX_CLIP_IMAGE_BYTES);
  EXPECT_EQ(cb.last_max_bytes(ClipFormat::Dib), MAX_CLIP_IMAGE_BYTES);
}

TEST(ClipboardPreview, CheapTextOfEachKind) {
  FakeClipboard cb;
  EXPECT_EQ(clipboard_preview_text(cb), std::nullopt);

  cb.offer({{ClipFormat::Files, build_file_drop({"/a", "/b"})}, text_data("t")});
  EXPECT_EQ(clipboard_preview_text(cb), "/a\n/b");

  for (auto fmt : {ClipFormat::Png, ClipFormat::DibV5, ClipFormat::Dib}) {
    cb.offer({{fmt, "not even decoded"}, text_data("t")});
    EXPECT_EQ(clipboard_preview_text(cb), "[图片]");
  }
  // The label comes from the presence of a format alone; no picture data is fetched for a preview.
  EXPECT_EQ(cb.get_calls(ClipFormat::Png) + cb.get_calls(ClipFormat::DibV5) + cb.get_calls(ClipFormat::Dib), 0);

  cb.offer({{ClipFormat::UnicodeText, utf16le(std::u16string(u"hi\0\0", 4))}});
  EXPECT_EQ(clipboard_preview_text(cb), "hi");
  cb.offer({{ClipFormat::UnicodeText, std::string(4, '\0')}});
  EXPECT_EQ(clipboard_preview_text(cb), std::nullopt);
}

TEST(WriteClipboard, TextRoundTripsWithItsHash) {
  FakeClipboard cb;
  std::string text = "写回 text 😀";
  auto hash = write_clipboard(cb, ItemKind::Text, text, std::nullopt);
  ASSERT_TRUE(hash) << hash.error().full_text();
  EXPECT_EQ(*hash, sha256_hex(text));
  // Comparing the whole map also shows that text is written in no second format, and that the NUL
  // at its end is there.
  EXPECT_EQ(cb.contents(), (std::map<ClipFormat, std::string>{{ClipFormat::UnicodeText, utf16le_of(text)}}));
  auto t_read = read_clipboard(cb);
  auto* t = as_text(t_read);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->hash, *hash);
}

TEST(WriteClipboard, TextWriteRetriesABusyClipboard) {
  FakeClipboard cb;
  cb.busy_for(5);
  EXPECT_TRUE(write_clipboard(cb, ItemKind::Text, "x", std::nullopt));
  EXPECT_EQ(cb.set_calls(), 6);

  // Six busy answers take all six attempts, so the write gives up and the count goes from 6 to 12.
  cb.busy_for(6);
  auto r = write_clipboard(cb, ItemKind::Text, "y", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "打开剪贴板失败");
  EXPECT_EQ(cb.set_calls(), 12);

  cb.fail_set(Error("SetClipboardData failed"));
  EXPECT_EQ(write_clipboard(cb, ItemKind::Text, "z", std::nullopt).error().message, "SetClipboardData failed");
  EXPECT_EQ(cb.set_calls(), 13) << "a failure other than busy is not retried";
  EXPECT_TRUE(cb.contents().empty()) << "a failed write leaves the clipboard emptied";
}

TEST(WriteClipboard, ImageFromAStoredPictureComesBackWithTheSameHash) {
  test::TempDir dir;
  RgbaImage img = picture(320, 90, 7);
  std::string file_bytes = png_of(img);
  auto path = (dir.path() / "1.png").string();
  test::write_all(path, file_bytes);

  FakeClipboard cb;
  auto hash = write_clipboard(cb, ItemKind::Image, "", path);
  ASSERT_TRUE(hash) << hash.error().full_text();
  EXPECT_EQ(*hash, sha256_hex(file_bytes));
  auto held = cb.contents();
  ASSERT_EQ(held.size(), 2u);
  // The stored file goes out byte for byte and is not encoded again, which is why the returned
  // hash is that of the file.
  EXPECT_EQ(held[ClipFormat::Png], file_bytes);
  EXPECT_EQ(decode_dib(held[ClipFormat::DibV5]).value(), img);

  auto back_read = read_clipboard(cb);
  auto* back = as_image(back_read);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->hash, *hash) << "the listener recognises the program's own copy";
}

TEST(WriteClipboard, ImageErrorsLeaveTheClipboardAlone) {
  test::TempDir dir;
  auto not_picture = (dir.path() / "x.png").string();
  test::write_all(not_picture, "garbage");
  struct Case {
    std::optional<std::string> path;
    std::string message;
  };
  std::vector<Case> cases{{std::nullopt, "缺少图片文件"}, {not_picture, "图片解码失败"}};
  for (const auto& c : cases) {
    FakeClipboard cb;
    cb.offer({text_data("before")});
    auto r = write_clipboard(cb, ItemKind::Image, "", c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // The picture is loaded and decoded before the clipboard is touched. A write that began first
    // would empty it and lose what the user had copied.
    EXPECT_EQ(cb.set_calls(), 0);
    EXPECT_EQ(cb.contents()[ClipFormat::UnicodeText], utf16le_of("before"));
  }
  FakeClipboard cb;
  EXPECT_FALSE(write_clipboard(cb, ItemKind::Image, "", (dir.path() / "missing.png").string()));
  EXPECT_EQ(cb.set_calls(), 0);
}

TEST(WriteClipboard, FileListTakesTheNonEmptyLines) {
  struct Case {
    std::string content;
    std::vector<std::string> paths;
  };
  // Lines end at a line feed, and a carriage return right before it goes too. One in the middle of
  // a line stays, as do spaces, since both may belong to a file name.
  std::vector<Case> cases{
      {"C:\\a.txt\r\n\r\nC:\\b.txt\n", {"C:\\a.txt", "C:\\b.txt"}},
      {"/x\r/y\n /z \n", {"/x\r/y", " /z "}},
      {"", {}},
      {"\n\r\n\n", {}},
  };
  for (const auto& c : cases) {
    FakeClipboard cb;
    auto hash = write_clipboard(cb, ItemKind::Files, c.content, std::nullopt);
    ASSERT_TRUE(hash) << hash.error().full_text();
    std::string block = cb.contents()[ClipFormat::Files];
    EXPECT_EQ(block, build_file_drop(c.paths));
    EXPECT_EQ(*hash, sha256_hex(join(c.paths, "\n")));
    // An empty list cannot be read back: the read treats it as nothing usable and goes on.
    if (!c.paths.empty()) {
      auto f_read = read_clipboard(cb);
      auto* f = as_files(f_read);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->hash, *hash) << "the hash is the one the listener computes";
    }
  }
  FakeClipboard cb;
  EXPECT_EQ(write_clipboard(cb, ItemKind::Files, "\n", std::nullopt).value(), sha256_hex(std::string()));
  // A list without paths is still written, as a block of 22 bytes, and the write succeeds.
  EXPECT_EQ(cb.contents()[ClipFormat::Files].size(), 22u);
}

TEST(WriteClipboard, FileListTriesOnce) {
  FakeClipboard cb;
  // One busy answer is enough to fail here, whereas a text write would go on to a second attempt.
  cb.busy_for(1);
  auto r = write_clipboard(cb, ItemKind::Files, "/a\n", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "打开剪贴板失败");
  EXPECT_EQ(cb.set_calls(), 1);
}

}  // namespace
}  // namespace vorrel
