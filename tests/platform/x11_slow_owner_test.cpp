// The X11 clipboard against owners that answer slowly or never (a busy or hung
// program): the TARGETS question once per change, reads on different threads that
// do not wait on each other, reads that belong to their change, and the listener's
// longer wait for a busy owner.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "base/hash.h"
#include "base/text.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "monitor/monitor.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "platform/support/x11_probe.h"
#include "platform/x11/clipboard_x11.h"
#include "platform/x11/formats_x11.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace vorrel {
namespace {

using platform::ClipFormat;
using platform::x11::X11Clipboard;
using test::ChildProcess;
using test::wait_until;
using namespace std::chrono_literals;

constexpr ClipFormat ALL_FORMATS[] = {ClipFormat::Files, ClipFormat::Png, ClipFormat::DibV5, ClipFormat::Dib,
                                      ClipFormat::UnicodeText};

class SlowOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run under scripts/with-xvfb)";
    auto c = platform::x11::make_x11_clipboard();
    ASSERT_TRUE(c) << c.error().full_text();
    clip = std::move(*c);
  }
  void TearDown() override {
    if (loop.joinable()) {
      clip->stop();
      loop.join();
    }
    clip_sender_slot().clear();
  }

  // Our test owner holding the clipboard with `text`, answering each request after
  // `wait_ms` (never when negative).
  // `pieces`: the piece size and, optionally, the number of pieces after which it stops.
  std::unique_ptr<ChildProcess> slow_owner(int wait_ms, const std::string& text, std::vector<int> pieces = {}) {
    uint32_t before = clip->sequence_number();
    std::vector<std::string> args{VORREL_SLOW_OWNER, std::to_string(wait_ms), text};
    for (int n : pieces) args.push_back(std::to_string(n));
    auto p = std::make_unique<ChildProcess>(args, "", true);
    bool owns = wait_until(
        [&] { return p->poll_output().find("owning\n") != std::string::npos && clip->sequence_number() != before; },
        10s);
    if (!owns) ADD_FAILURE() << "the test owner never took the clipboard";
    return p;
  }

  static size_t requests(ChildProcess& p, const std::string& target) {
    const std::string& out = p.poll_output();
    std::string line = "request " + target + "\n";
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  }

  // Runs the listener on its own thread, as the program does, with its captures
  // arriving on `captures`; returns once the loop sees changes.
  void start_listener() {
    auto [tx, rx] = make_channel<ClipContent>();
    captures.emplace(std::move(rx));
    clip_sender_slot().replace(std::move(tx));
    loop = std::thread([this] {
      uint32_t last = 0;
      (void)clip->run_change_loop([&] {
        listening.store(true);
        uint32_t before = last;
        handle_clipboard_update(*clip, last);
        // Only a change the listener took up counts: a notification of a change it
        // already handled returns at once and says nothing about the owner.
        if (last != before) {
          taken.store(last);
          handled.fetch_add(1);
        }
      });
    });
    ASSERT_TRUE(wait_until([&] {
      (void)clip->set_data({{ClipFormat::UnicodeText, platform::x11::utf8_to_utf16le("ping")}});
      return listening.load();
    }));
    // Every ping is behind the listener before a test counts its changes.
    ASSERT_TRUE(wait_until([&] { return handled.load() > 0 && taken.load() == clip->sequence_number(); }));
    captures->drain();
  }

  std::unique_ptr<X11Clipboard> clip;
  std::thread loop;
  std::atomic<bool> listening{false};
  std::atomic<int> handled{0};
  std::atomic<uint32_t> taken{0};
  std::optional<Receiver<ClipContent>> captures;
};

TEST_F(SlowOwnerTest, TargetsAreAskedOncePerChangeAndAFailureIsKept) {
  auto owner = slow_owner(-1, "frozen");
  auto start = std::chrono::steady_clock::now();
  for (ClipFormat f : ALL_FORMATS) EXPECT_FALSE(clip->is_format_available(f));
  EXPECT_FALSE(read_clipboard(*clip));
  EXPECT_FALSE(clip->get_data(ClipFormat::UnicodeText, 1 << 20));
  // One unanswered question of one second, not one per format.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_TRUE(wait_until([&] { return requests(*owner, "TARGETS") >= 1; }));
  EXPECT_EQ(requests(*owner, "TARGETS"), 1u);
  // A new change is asked again.
  auto next = slow_owner(-1, "frozen too");
  EXPECT_FALSE(clip->is_format_available(ClipFormat::UnicodeText));
  EXPECT_FALSE(clip->is_format_available(ClipFormat::Files));
  ASSERT_TRUE(wait_until([&] { return requests(*next, "TARGETS") >= 1; }));
  EXPECT_EQ(requests(*next, "TARGETS"), 1u);
}

TEST_F(SlowOwnerTest, AReadBelongsToTheChangeItWasMadeFor) {
  auto owner = slow_owner(-1, "theirs");
  uint32_t change = clip->sequence_number();
  ClipRead read;
  std::thread reader([&] { read = read_clipboard_change(*clip, change); });
  // While the read waits on the silent owner, this program writes.
  ASSERT_TRUE(wait_until([&] { return requests(*owner, "TARGETS") >= 1; }));
  ASSERT_TRUE(clip->set_data({{ClipFormat::UnicodeText, platform::x11::utf8_to_utf16le("ours")}}));
  reader.join();
  // Our own text must not come back as the earlier change's content: its hash would
  // be used up there, and the real notification of our write stored as a user copy.
  EXPECT_FALSE(read.content);
  auto now = read_clipboard(*clip);
  ASSERT_TRUE(now);
  EXPECT_EQ(std::get<ClipText>(*now).text, "ours");
}

TEST_F(SlowOwnerTest, AReadElsewhereDoesNotWaitOnTheListenerAndAGivenUpCopyIsLogged) {
  test::TempDataDir data;
  start_listener();
  int before = handled.load();
  auto owner = slow_owner(-1, "frozen");
  // The listener is waiting on the owner now.
  ASSERT_TRUE(wait_until([&] { return requests(*owner, "TARGETS") >= 1; }, 10s));
  EXPECT_FALSE(read_clipboard(*clip));
  EXPECT_EQ(handled.load(), before) << "the read waited for the listener's";
  ASSERT_TRUE(wait_until([&] { return handled.load() > before; }, 15s));
  EXPECT_FALSE(captures->try_recv());
  std::string log = test::read_all(data.path() / "debug.log");
  EXPECT_NE(log.find("剪贴板所有者未交出内容，已放弃这次复制: 打开剪贴板失败: 剪贴板所有者未及时应答"),
            std::string::npos)
      << log;
}

// The listener waits up to 5 s on a silent owner; another program's copy meanwhile
// ends that wait and is read at once, for a silent owner of the formats and one that
// goes silent in the middle of a transfer in pieces.
TEST_F(SlowOwnerTest, ACopyAfterASilentOwnerIsReadAtOnce) {
  test::TempDataDir data;
  start_listener();
  struct Case {
    const char* name;
    std::vector<int> pieces;
    const char* asked;  // the request after which the owner is silent
  };
  const Case cases[] = {{"no answer at all", {}, "TARGETS"}, {"stops after a piece", {1000, 1}, "UTF8_STRING"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = slow_owner(c.pieces.empty() ? -1 : 0, std::string(5000, 's'), c.pieces);
    ASSERT_TRUE(wait_until([&] { return requests(*owner, c.asked) >= 1; }, 10s));
    if (!c.pieces.empty()) {
      ASSERT_TRUE(wait_until([&] { return owner->poll_output().find("stopped") != std::string::npos; }));
    }
    const std::string text = "the next copy " + std::to_string(round++);
    auto xclip = test::xclip_set(*clip, "UTF8_STRING", text);
    auto copied = std::chrono::steady_clock::now();
    auto got = captures->recv_for(10s);
    auto waited = std::chrono::steady_clock::now() - copied;
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<ClipText>(*got));
    EXPECT_EQ(std::get<ClipText>(*got).text, text);
    EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // The silent owner's change gave nothing, and its wait is no give-up to log.
    EXPECT_FALSE(captures->try_recv());
  }
  EXPECT_EQ(test::read_all(data.path() / "debug.log").find("已放弃"), std::string::npos);
}

TEST_F(SlowOwnerTest, TheListenerWaitsForABusyOwner) {
  start_listener();
  // Over a second per answer: a read elsewhere gives up, the listener does not.
  auto owner = slow_owner(1500, "busy");
  auto got = captures->recv_for(30s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<ClipText>(*got));
  EXPECT_EQ(std::get<ClipText>(*got).text, "busy");
}

// A text that arrives in pieces is hashed and checked piece by piece: the hash must be
// the whole text's for every way of cutting it (inside a character too), and for a
// text that is changed after it came (made valid, cut at a NUL) the changed text's.
TEST_F(SlowOwnerTest, ATextInPiecesHashesAsTheWholeTextHowEverItIsCut) {
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += "行 " + std::to_string(i) + " 剪贴板 line\n";
  // Sent, then as the whole text read at once gives it: made valid, cut at a NUL.
  const std::string sent[] = {
      text,
      text + "\xff tail",
      text + std::string("\0after", 6),
      "\xed\xa0\x80 surrogate " + text,
      text + "\xe5\x89",
      "\x80" + text,
  };
  struct Case {
    std::string sent;
    std::string expected;
  };
  std::vector<Case> cases;
  for (const auto& t : sent) {
    std::string whole(utf8_lossy(t));
    cases.push_back({t, whole.substr(0, whole.find('\0'))});
  }
  EXPECT_EQ(cases[1].expected, text + "\xef\xbf\xbd tail");
  EXPECT_EQ(cases[2].expected, text);
  for (const auto& c : cases) {
    for (int piece : {1, 1000, 4096}) {
      SCOPED_TRACE(std::to_string(c.sent.size()) + " bytes in pieces of " + std::to_string(piece));
      auto owner = slow_owner(0, c.sent, {piece});
      auto got = clip->get_hashed_text(1 << 20);
      ASSERT_TRUE(got) << got.error().full_text();
      EXPECT_TRUE(got->text == c.expected);
      EXPECT_EQ(got->sha256, sha256_hex(c.expected));
      auto read = read_clipboard(*clip);
      ASSERT_TRUE(read && std::holds_alternative<ClipText>(*read));
      EXPECT_TRUE(std::get<ClipText>(*read).text == c.expected);
      EXPECT_EQ(std::get<ClipText>(*read).hash, sha256_hex(c.expected));
    }
  }
  EXPECT_GT(clip->stats().incremental_reads, 0u);
}

TEST_F(SlowOwnerTest, ATransferThatStopsHalfWayGivesNoText) {
  auto owner = slow_owner(0, std::string(5000, 'h'), {1000, 2});
  auto got = clip->get_hashed_text(1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "剪贴板所有者中途停止发送");
  // Nothing of it becomes a capture: the read goes on to nothing else and gives none.
  EXPECT_FALSE(read_clipboard_change(*clip, clip->sequence_number()).content);
  EXPECT_NE(owner->poll_output().find("stopped"), std::string::npos);
}

// About 1.2 MB of PNG that hardly compresses, in a file for the test owner.
std::string noise_png(const std::filesystem::path& file, uint32_t seed) {
  RgbaImage img{640, 480, std::vector<uint8_t>(640 * 480 * 4)};
  for (auto& v : img.pixels) {
    seed = seed * 1103515245 + 12345;
    v = static_cast<uint8_t>(seed >> 16);
  }
  std::string png = encode_png(img).value_or("");
  test::write_all(file, png);
  return png;
}

TEST_F(SlowOwnerTest, APngInPiecesIsCapturedAsTheWholePngWouldBe) {
  // The listener decodes the picture while its pieces arrive: the capture must be the
  // one the whole PNG gives, byte for byte, however the owner cuts it.
  test::TempDir dir;
  start_listener();
  const uint64_t reads_before = clip->stats().incremental_reads;
  for (int piece : {65536, 1000 * 1000 + 7}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const std::string png = noise_png(dir.path() / "noise.png", static_cast<uint32_t>(piece));
    const auto want = encode_clip_image_of_png(png);
    ASSERT_TRUE(want.encoded);
    auto owner = slow_owner(0, "@" + (dir.path() / "noise.png").string(), {piece});
    auto got = captures->recv_for(20s);
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<ClipImage>(*got));
    const auto& image = std::get<ClipImage>(*got);
    EXPECT_EQ(image.hash, sha256_hex(want.encoded->png));
    EXPECT_TRUE(image.png == want.encoded->png);
    EXPECT_TRUE(image.thumb_png == want.encoded->thumb_png);
  }
  EXPECT_GE(clip->stats().incremental_reads, reads_before + 2);
}

TEST_F(SlowOwnerTest, APngThatStopsHalfWayOrIsDamagedGivesNothingAndLeavesNoThread) {
  // An owner that stops after a few pieces: the read fails and the pieces decoded so
  // far are dropped with their threads. A PNG whose data is damaged (its checks made
  // to fit) decodes as far as the damage while it arrives, then gives what the whole
  // bytes give: no picture, and nothing else is offered.
  test::TempDir dir;
  const auto file = dir.path() / "noise.png";
  std::string png = noise_png(file, 11);
  const size_t threads_before = test::thread_count();
  {
    auto owner = slow_owner(0, "@" + file.string(), {65536, 5});
    auto got = clip->get_png_in_pieces(MAX_CLIP_IMAGE_BYTES, [](std::string_view) {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "剪贴板所有者中途停止发送");
    EXPECT_FALSE(read_clipboard_change(*clip, clip->sequence_number()).content);
    EXPECT_NE(owner->poll_output().find("stopped"), std::string::npos);
  }
  // The data's byte at 600 kB changed, its chunk's CRC made to fit.
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(png[33 + i]);
  png[41 + 600000] = static_cast<char>(png[41 + 600000] ^ 0x5a);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 37), length + 4));
  for (int i = 0; i < 4; ++i) png[41 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
  ASSERT_FALSE(encode_clip_image_of_png(png).decoded);
  test::write_all(file, png);
  {
    auto owner = slow_owner(0, "@" + file.string(), {65536});
    ClipRead read = read_clipboard_change(*clip, clip->sequence_number());
    EXPECT_FALSE(read.content);
    EXPECT_FALSE(read.gave_up);
  }
  EXPECT_TRUE(test::threads_back_to(threads_before))
      << test::thread_count() << " threads, " << threads_before << " before";
}

TEST_F(SlowOwnerTest, AFileListWithoutAbsolutePathsIsRefusedAndTheClipboardKept) {
  ASSERT_TRUE(clip->set_data({{ClipFormat::UnicodeText, platform::x11::utf8_to_utf16le("kept")}}));
  for (const char* bad : {"relative/x.txt", " /tmp/leading-space"}) {
    auto r = write_clipboard(*clip, ItemKind::Files, std::string("/tmp/ok\n") + bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().full_text(), std::string("文件列表只能包含绝对路径: \"") + bad + "\"");
  }
  EXPECT_EQ(clip->get_data(ClipFormat::UnicodeText, 1 << 20), platform::x11::utf8_to_utf16le("kept"));
}

}  // namespace
}  // namespace vorrel
