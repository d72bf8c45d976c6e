/*
 * Checks how an entry's paths, text files and pictures become input for a model, down to the
 * wording of the errors a user sees. The path rules and session folders are tested on made-up
 * paths that are never created, while the text file and picture tests write real bytes through a
 * fixture and hand the resulting paths to the readers. item_images says why it failed;
 * load_item_images, given the same files, answers a failure with an empty list, and one test runs
 * both to show the difference.
 */
#include "ai/api/input.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/pdf_fixture.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

// A 2 × 2 24-bit BMP: blue, green / red, white.
std::string tiny_bmp() {
  auto le32 = [](uint32_t v) {
    // The brace list builds a string of exactly four chars, low byte first, so zero bytes are
    // kept: 54 becomes 36 00 00 00 in hex.
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  // The explicit length 6 keeps the zero bytes inside the literals, which would otherwise end the
  // string. Two pixels take 6 bytes and 2 bytes of padding make 8, so both rows together are 16.
  std::string pixels;
  // Rows bottom-up, BGR, each padded to 4 bytes.
  pixels += std::string("\x00\x00\xff\xff\xff\xff", 6) + std::string(2, '\0');
  pixels += std::string("\xff\x00\x00\x00\xff\x00", 6) + std::string(2, '\0');
  std::string info = le32(40) + le32(2) + le32(2) + le16(1) + le16(24) + le32(0) +
                     le32(static_cast<uint32_t>(pixels.size())) + le32(2835) + le32(2835) + le32(0) + le32(0);
  // The file header is 14 bytes and the info header 40, so pixels start at offset 54 and the file
  // size is 54 + 16 = 70.
  std::string file = "BM" + le32(static_cast<uint32_t>(14 + 40 + pixels.size())) + le32(0) + le32(14 + 40);
  return file + info + pixels;
}

class InputTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir.path() / name;
    write_all(p, bytes);
    return p.string();
  }
  TempDir dir;
};

TEST(InputPaths, ImagePathRules) {
  struct Case {
    const char* text;
    bool image;
  };
  // The results fit a rule that looks at what follows the last dot, or at the whole text when
  // there is no dot: "gif" passes, "noext" does not, and "/dir.png/file" yields "png/file", which
  // is no image extension. Case and surrounding blanks don't matter.
  const Case cases[] = {
      {"/a/b.PNG", true},
      {"  C:\\x\\photo.Jpeg  ", true},
      {"/a/b.png.zip", false},
      {"gif", true},
      {"a.webp", true},
      {"a.bmp", true},
      {"a.jpg", true},
      {"a.pdf", false},
      {"noext", false},
      {"/dir.png/file", false},
      {"", false},
      {"x.jpeg\t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_path(c.text), c.image) << c.text;

  // The two line splitters differ on blanks: image paths come back trimmed, while file paths keep
  // their spaces, so the line of three spaces survives and only the empty line is dropped. Neither
  // leaves the carriage return in.
  const std::string content = " /p/a.png \r\n/p/notes.txt\n\n   \n/p/b.GIF";
  EXPECT_EQ(image_path_lines(content), (std::vector<std::string>{"/p/a.png", "/p/b.GIF"}));
  EXPECT_EQ(file_path_lines(content), (std::vector<std::string>{" /p/a.png ", "/p/notes.txt", "   ", "/p/b.GIF"}));

  EXPECT_EQ(file_display_name("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(file_display_name("/"), "/");
  EXPECT_EQ(file_display_name("bare.md"), "bare.md");
  // The byte FF can't occur in UTF-8, so the name shows the replacement character U+FFFD, encoded
  // as EF BF BD.
  EXPECT_EQ(file_display_name(std::string("/x/\xff.txt")), "\xEF\xBF\xBD.txt");
}

TEST_F(InputTest, TextFilesForTheApi) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    bool truncated;
    size_t text_bytes;
  };
  std::string zh30000;
  for (int i = 0; i < 30000; ++i) zh30000 += "字";
  // The cut is at 30000 characters, not bytes: the Chinese character takes 3 bytes, so 30000 of
  // them are 90000 bytes and still complete. 1048576 bytes is the largest size accepted. A byte
  // order mark stays in the text, giving 3 + 5 = 8 bytes.
  const Case cases[] = {
      {"exactly-1mib.txt", std::string(1048576, 'a'), true, true, 30000},
      {"30000.txt", std::string(30000, 'b'), true, false, 30000},
      {"30001.txt", std::string(30001, 'c'), true, true, 30000},
      {"zh.txt", zh30000, true, false, 90000},
      {"zh-plus-one.txt", zh30000 + "字", true, true, 90000},
      {"bom.txt", "\xEF\xBB\xBFhello", true, false, 8},
      {"ascii.txt", "plain", true, false, 5},
      {"empty.txt", "", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_text_file_for_api(write(c.name, c.bytes));
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_EQ(r->text.size(), c.text_bytes);
    // The result must be an exact prefix of the file, so nothing is appended at the cut.
    EXPECT_EQ(r->text, c.bytes.substr(0, c.text_bytes));
  }
}

TEST_F(InputTest, TextFileRefusals) {
  // One byte past the largest size that TextFilesForTheApi accepts.
  auto too_big = read_text_file_for_api(write("big.log", std::string(1048577, 'a')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().full_text(),
            "文件「big.log」超过 1MB，API 方式无法整体发送；可把执行方式改为 Claude Code（由 agent "
            "读取），或先截取需要的片段");

  const std::string not_utf8 =
      "文件「{}」不是 UTF-8 文本，API 方式只能读取纯文本；图片用「图片」类型、PDF 用「PDF "
      "文件」类型，其他二进制文件请把执行方式改为 "
      "Claude Code";
  // In the first file E9 opens a multi-byte sequence that never continues; the second starts with
  // FF. The length 6 keeps the zero bytes of the UTF-16 text.
  for (auto [name, bytes] : {std::pair<std::string, std::string>{"latin1.txt", "caf\xe9"},
                             {"utf16.txt", std::string("\xff\xfeh\0i\0", 6)}}) {
    auto r = read_text_file_for_api(write(name, bytes));
    ASSERT_FALSE(r);
    std::string expected = not_utf8;
    expected.replace(expected.find("{}"), 2, name);
    EXPECT_EQ(r.error().full_text(), expected);
  }

  auto missing = read_text_file_for_api(dir.path() / "gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法访问文件「gone.txt」");
  // The underlying cause is counted but its text is not compared.
  ASSERT_EQ(missing.error().causes.size(), 1u);

  // A folder exists, so it gets the reading error rather than the access error above.
  std::filesystem::create_directory(dir.path() / "folder");
  auto folder = read_text_file_for_api(dir.path() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "读取文件「folder」失败");
  ASSERT_EQ(folder.error().causes.size(), 1u);
}

TEST_F(InputTest, EntryPictures) {
  // Only the signature is genuine PNG, so this succeeds only if PNG content is passed through
  // undecoded.
  const std::string png_bytes = "\x89PNG\r\n\x1a\n-not-decoded";
  auto png = write("a.png", png_bytes);
  auto bmp = write("b.BMP", tiny_bmp());
  auto r = item_images(png + "\n/not/a/picture.txt\n  " + bmp + "  ");
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], png_bytes);  // passed on byte for byte
  EXPECT_EQ(png_size((*r)[1]), (std::pair<unsigned, unsigned>(2, 2)));

  auto none = item_images("/x/readme.md\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full_text(), "条目中没有图像文件（支持 png / jpg / gif / bmp / webp）");

  auto broken = item_images(write("broken.bmp", "BM garbage"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "解码 BMP 失败");

  const std::string gone = (dir.path() / "gone.jpg").string();
  // One unreadable picture fails the whole call, even though the first one is fine.
  auto missing = item_images(png + "\n" + gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "读取图片失败: " + gone);

  EntryInput files;
  files.kind = EntryInput::Kind::Files;
  files.content = png + "\n" + bmp;
  EXPECT_EQ(load_item_images(files).size(), 2u);
  files.content = "/x/readme.md";
  EXPECT_TRUE(load_item_images(files).empty());
  files.content = png + "\n" + gone;
  EXPECT_TRUE(load_item_images(files).empty());

  EntryInput image;
  image.kind = EntryInput::Kind::Image;
  image.image_path = png;
  EXPECT_EQ(load_item_images(image), (std::vector<std::string>{png_bytes}));
  image.image_path = gone;
  EXPECT_TRUE(load_item_images(image).empty());
  image.image_path.reset();
  EXPECT_TRUE(load_item_images(image).empty());

  // The kind keeps its default here: a picture path in such an entry is plain content and loads
  // nothing.
  EntryInput text;
  text.content = png;
  EXPECT_TRUE(load_item_images(text).empty());
}

TEST(InputSession, FoldersAndPrompts) {
  EntryInput files;
  files.kind = EntryInput::Kind::Files;
  // The empty line and "/" give no folder, a bare name gives an empty path, and a trailing slash
  // is ignored, so "/other/dir/" gives "/other". Duplicates stay, one result per usable line.
  files.content = "/data/a.txt\n/data/b.txt\n\n/\nbare.txt\n/other/dir/";
  EXPECT_EQ(item_session_files(files), (std::vector<std::filesystem::path>{"/data", "/data", "", "/other"}));

  EntryInput image;
  image.kind = EntryInput::Kind::Image;
  image.image_path = "/home/u/images/abc.png";
  EXPECT_EQ(item_session_files(image), (std::vector<std::filesystem::path>{"/home/u/images"}));
  EntryInput text;
  text.content = "/data/a.txt";
  EXPECT_TRUE(item_session_files(text).empty());

  AiTask task;
  task.prompt = "main {content}";
  // A prompt of blanks counts as unset and falls back to the main one; a real one is returned with
  // its own spaces untouched.
  task.prompt_image = " \t\n";
  EXPECT_EQ(image_prompt_or_prompt(task), "main {content}");
  task.prompt_image = "  look {content} ";
  EXPECT_EQ(image_prompt_or_prompt(task), "  look {content} ");
}

}  // namespace
