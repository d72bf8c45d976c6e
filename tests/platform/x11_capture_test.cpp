// The capture logic on a real X server: other clients' copies reach the listener as
// the right ClipContent, our writes reach other clients, clicks reach the mouse
// hook and the synthetic paste reaches the focused window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/model/clipboard.h"
#include "base/hash.h"
#include "base/text.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "monitor/monitor.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "platform/x11/clipboard_x11.h"
#include "platform/x11/formats_x11.h"
#include "platform/x11/input_x11.h"
#include "support/temp_dir.h"

namespace vorrel {
namespace {

using platform::x11::X11Clipboard;
using platform::x11::X11Input;
using test::ChildProcess;
using test::wait_until;
using test::xclip_get;
using test::xdotool;
using namespace std::chrono_literals;

// Runs the clipboard listener, clipboard reads and writes, the click watcher and auto paste
// against real X clients, and compares what arrives with values worked out in the test. The first
// fixture gives each test its own clipboard connection, and the second an input connection and a
// key-recording window. Clips and clicks come back through channels whose sending ends sit in
// global slots, so a test fills the slot before it starts the thread, and stops and joins the
// thread before it clears the slot. The picture helpers build inputs whose pixels are known
// exactly, so PNG and BMP routes can be held to the same result.
RgbaImage gradient(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  // The product alone repeats every 256 bytes, which is one whole row of a picture 64 pixels wide;
  // the shifted term changes the pattern every 512 bytes, so misplaced rows show up.
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>((i * 37) ^ (i >> 9));
  // Full opacity in each pixel makes the comparison independent of whether a format or decoder
  // keeps alpha.
  for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

// A 32-bit bottom-up BMP file of `img`.
std::string bmp_file(const RgbaImage& img) {
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string pixels;
  // The test comes before the decrement, so the unsigned counter runs from height - 1 down to 0
  // and the body never sees it wrapped.
  for (uint32_t y = img.height; y-- > 0;) {
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = &img.pixels[(size_t{y} * img.width + x) * 4];
      // BMP stores blue, green, red, alpha. At four bytes a pixel each row is already a multiple
      // of four, so no padding is needed.
      pixels += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0]), static_cast<char>(p[3])};
    }
  }
  std::string s = "BM";
  // The headers take 14 + 40 = 54 bytes: 300 x 120 pixels make 144000 bytes of pixels and a file
  // of 144054.
  le32(s, static_cast<uint32_t>(54 + pixels.size()));
  le32(s, 0);
  le32(s, 54);
  le32(s, 40);
  le32(s, img.width);
  le32(s, img.height);
  // Two 16-bit fields, one plane and 32 bits a pixel; the explicit length keeps the zero bytes in
  // the string.
  s += std::string("\x01\0\x20\0", 4);
  le32(s, 0);
  le32(s, static_cast<uint32_t>(pixels.size()));
  for (int i = 0; i < 4; ++i) le32(s, 0);
  return s + pixels;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing display is a failure and not a skip, so a wrongly started run cannot pass without
    // testing anything.
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run under scripts/with-xvfb)";
    auto made = platform::x11::make_x11_clipboard();
    ASSERT_TRUE(made) << made.error().full_text();
    clip = std::move(*made);
  }

  // The selection lives only as long as the returned process, so callers hold the pointer while
  // the content is to be read.
  std::unique_ptr<ChildProcess> xclip_set(const std::string& target, const std::string& data) {
    return test::xclip_set(*clip, target, data);
  }

  std::unique_ptr<X11Clipboard> clip;
};

TEST_F(X11CaptureTest, ListenerDeliversEachCopyWithItsHash) {
  auto [tx, rx] = make_channel<ClipContent>();
  clip_sender_slot().replace(tx);
  std::thread listener([&] { clip_listener_thread(*clip); });
  // The listener's loop selects its events once it runs: copy until it sees one.
  ASSERT_TRUE(wait_until([&] {
    (void)clip->set_data({{platform::ClipFormat::UnicodeText, std::string("p\0\0\0", 4)}});
    return rx.recv_for(20ms).has_value();
  }));
  // Several of the trial copies may be queued by now. They are drained until 100 ms pass in
  // silence, or one would be taken for the first case's result.
  while (rx.recv_for(100ms)) {
  }

  RgbaImage img = gradient(300, 120);
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  // Image hashes are taken over this encoding of the pixels and not over the bytes offered, so the
  // PNG and the BMP of one picture must arrive with the same hash.
  auto expected_image = encode_clip_image(img);
  ASSERT_TRUE(expected_image);
  struct Case {
    const char* name;
    std::string target;
    std::string data;
    ClipContent expected;
  };
  const std::string text = "复制的文字 copied";
  // File paths are hashed decoded and joined by a line feed with none at the end: the two URIs
  // become "/tmp/a b.txt\n/tmp/文.pdf".
  const Case cases[] = {
      {"text", "UTF8_STRING", text, ClipText{text, sha256_hex(text)}},
      {"png", "image/png", *png,
       ClipImage{expected_image->png, expected_image->thumb_png, sha256_hex(expected_image->png)}},
      {"bmp", "image/bmp", bmp_file(img),
       ClipImage{expected_image->png, expected_image->thumb_png, sha256_hex(expected_image->png)}},
      {"files", "text/uri-list", "file:///tmp/a%20b.txt\r\nfile:///tmp/%E6%96%87.pdf\r\n",
       ClipFiles{{"/tmp/a b.txt", "/tmp/文.pdf"}, sha256_hex("/tmp/a b.txt\n/tmp/文.pdf")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = xclip_set(c.target, c.data);
    auto got = rx.recv_for(5s);
    ASSERT_TRUE(got);
    // The kinds must agree before std::get below, which throws on the wrong alternative.
    ASSERT_EQ(got->index(), c.expected.index());
    EXPECT_EQ(clip_hash(*got), clip_hash(c.expected));
    if (auto* t = std::get_if<ClipText>(&*got)) {
      EXPECT_EQ(t->text, std::get<ClipText>(c.expected).text);
    } else if (auto* f = std::get_if<ClipFiles>(&*got)) {
      EXPECT_EQ(f->paths, std::get<ClipFiles>(c.expected).paths);
    } else if (auto* i = std::get_if<ClipImage>(&*got)) {
      EXPECT_TRUE(i->thumb_png == expected_image->thumb_png);
    }
  }
  // The listener runs until it is told to stop, so joining first would hang.
  clip->stop();
  listener.join();
  clip_sender_slot().clear();
}

TEST_F(X11CaptureTest, OurWritesReachOtherClientsAndAreRecognisedWhenReadBack) {
  test::TempDir dir;
  RgbaImage img = gradient(64, 48);
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  auto image_path = dir.path() / "entry.png";
  test::write_all(image_path, *png);

  auto text_hash = write_clipboard(*clip, ItemKind::Text, "文字 text", std::nullopt);
  ASSERT_TRUE(text_hash) << text_hash.error().full_text();
  EXPECT_EQ(xclip_get("UTF8_STRING"), "文字 text");
  auto back = read_clipboard(*clip);
  ASSERT_TRUE(back);
  // The hash returned by the write is what identifies the content as ours when it is read back.
  EXPECT_EQ(clip_hash(*back), *text_hash);

  auto image_hash = write_clipboard(*clip, ItemKind::Image, "", image_path.string());
  ASSERT_TRUE(image_hash) << image_hash.error().full_text();
  for (const char* target : {"image/png", "image/bmp"}) {
    SCOPED_TRACE(target);
    auto served = xclip_get(target);
    ASSERT_TRUE(served);
    auto decoded = decode_image(*served);
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    // Both targets are lossless, so the decoded pixels must equal the source exactly.
    EXPECT_TRUE(*decoded == img);
  }
  back = read_clipboard(*clip);
  ASSERT_TRUE(back);
  EXPECT_EQ(clip_hash(*back), *image_hash);

  // CRLF, a blank line and a closing LF all separate paths here: two paths come out and no empty
  // one.
  auto files_hash = write_clipboard(*clip, ItemKind::Files, "/tmp/a b\r\n\r\n/tmp/文\n", std::nullopt);
  ASSERT_TRUE(files_hash) << files_hash.error().full_text();
  EXPECT_EQ(xclip_get("text/uri-list"), "file:///tmp/a%20b\r\nfile:///tmp/%E6%96%87\r\n");
  EXPECT_EQ(xclip_get("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b\nfile:///tmp/%E6%96%87");
  back = read_clipboard(*clip);
  ASSERT_TRUE(back);
  ASSERT_TRUE(std::holds_alternative<ClipFiles>(*back));
  EXPECT_EQ(std::get<ClipFiles>(*back).paths, (std::vector<std::string>{"/tmp/a b", "/tmp/文"}));
}

TEST_F(X11CaptureTest, AnotherOwnersFileListBesideAPictureIsReadAsTheFileList) {
  auto other = platform::x11::make_x11_clipboard();
  ASSERT_TRUE(other) << other.error().full_text();
  auto png = encode_png(gradient(8, 8));
  ASSERT_TRUE(png);
  // Both formats are offered in one write, picture first, so the file list wins by the reader's
  // preference and not by the order given.
  ASSERT_TRUE((*other)->set_data({{platform::ClipFormat::Png, *png},
                                  {platform::ClipFormat::Files, platform::x11::build_file_drop({"/srv/a.png"})}}));
  auto got = read_clipboard(*clip);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<ClipFiles>(*got));
  EXPECT_EQ(std::get<ClipFiles>(*got).paths, std::vector<std::string>{"/srv/a.png"});
  EXPECT_EQ(clipboard_preview_text(*clip), "/srv/a.png");
}

class X11ClickAndPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run under scripts/with-xvfb)";
    auto made = platform::x11::make_x11_input();
    ASSERT_TRUE(made) << made.error().full_text();
    input = std::move(*made);
    recorder = std::make_unique<test::KeyRecorder>();
    ASSERT_TRUE(recorder->ready());
  }
  std::unique_ptr<X11Input> input;
  std::unique_ptr<test::KeyRecorder> recorder;
};

TEST_F(X11ClickAndPasteTest, ClicksReachTheWatcherWhichTellsInsideFromOutside) {
  auto [tx, rx] = make_channel<ClickEvent>();
  click_sender_slot().replace(tx);
  std::thread hook([&] { mouse_hook_thread(*input); });
  ASSERT_TRUE(wait_until([&] {
    xdotool({"click", "1"});
    return rx.recv_for(20ms).has_value();
  }));
  // Leftover clicks would let a case below go on before its own click has arrived.
  while (rx.recv_for(50ms)) {
  }

  // The recorder's window stands in for the main window: (100, 100) to (300, 300).
  EXPECT_FALSE(cursor_outside_main_window(*input));  // no main window yet
  input->set_main_window(recorder->window());
  struct Case {
    int x, y;
    bool outside;
  };
  // The right and bottom edges are exclusive: 299 is inside and 300 outside, while 100 is inside
  // and 99 outside.
  for (Case c : {Case{150, 150, false}, Case{100, 100, false}, Case{299, 299, false}, Case{300, 150, true},
                 Case{150, 300, true}, Case{99, 150, true}, Case{1000, 10, true}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(c.x), std::to_string(c.y), "click", "1"}));
    // The verdict comes from the input connection and not from the event, so wait until this click
    // has come through before asking.
    ASSERT_TRUE(rx.recv_for(5s));
    EXPECT_EQ(cursor_outside_main_window(*input), c.outside);
  }
  input->stop();
  hook.join();
  click_sender_slot().clear();
}

TEST_F(X11ClickAndPasteTest, AutoPasteTypesMarkedCtrlVIntoTheFocusedWindow) {
  auto start = std::chrono::steady_clock::now();
  auto_paste(*input);
  // Only the lower bound is checked, since a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(AUTO_PASTE_DELAY_MS));
  ASSERT_TRUE(recorder->wait_lines(4));
  // X reports the modifiers held just before each event: Control's own press carries 0, and the
  // three later events carry the control bit, 4.
  EXPECT_EQ(recorder->lines(),
            (std::vector<std::string>{"press Control_L 0", "press v 4", "release v 4", "release Control_L 4"}));
}

}  // namespace
}  // namespace vorrel
