// The X11 clipboard against real clients: xclip on the same display sets and reads
// the CLIPBOARD selection.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "base/hash.h"
#include "platform/memory.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_clients.h"
#include "platform/support/x11_probe.h"
#include "platform/x11/clipboard_x11.h"
#include "platform/x11/formats_x11.h"

namespace vorrel::platform::x11 {
namespace {

using test::ChildProcess;
using test::wait_until;
using test::xclip_get;
using namespace std::chrono_literals;

// Checks the clipboard's conversions, size caps, transfers in pieces, ownership changes and
// timeouts by exchanging data with separate X clients. The fixture opens a fresh connection for
// each test, so the transfer counters it reads start with that test; the spare picture buffer is
// shared by the whole process and has to be emptied by the test that measures it. Reads go from a
// foreign owner through the clipboard object into the fixed representation of a format, and writes
// go the other way, out to a client that asks for a target. A foreign owner serves its content
// only while its process object lives, so the scopes around those objects decide what is on the
// clipboard.
std::string random_bytes(size_t n, std::string prefix = {}) {
  // The fixed seed yields the same bytes in each run, so a failure can be repeated.
  std::mt19937 gen(42);
  // The prefix counts towards `n`; one longer than `n` is returned uncut.
  std::string s = std::move(prefix);
  while (s.size() < n) s.push_back(static_cast<char>(gen() & 0xFF));
  return s;
}

constexpr uint64_t NO_CAP = UINT64_MAX;
// Tests put arbitrary bytes after this signature, because the clipboard is expected to pass PNG
// data through byte for byte.
const std::string PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run under scripts/with-xvfb)";
    auto made = make_x11_clipboard();
    ASSERT_TRUE(made) << made.error().full_text();
    clip = std::move(*made);
  }

  // The returned process owns the selection, and dropping the pointer ends the offer.
  std::unique_ptr<ChildProcess> xclip_set(const std::string& target, const std::string& data) {
    return test::xclip_set(*clip, target, data);
  }

  std::unique_ptr<X11Clipboard> clip;
};

// `expected` holds the bytes in the representation of `format`, not those the client offered.
struct ReadCase {
  const char* name;
  std::string target;
  std::string data;
  ClipFormat format;
  std::string expected;
};

TEST_F(X11ClipboardTest, ForeignContentArrivesInTheFixedRepresentation) {
  std::string dib = "\x28\0\0\0" + std::string(36, '\0') + "pixels";
  dib[0] = 40;
  // Each case crosses one conversion: Latin-1 byte e9 becomes é, a BMP loses its file header, and
  // the "#" line of a URI list and the leading "copy" line yield no path.
  const ReadCase cases[] = {
      {"utf8", "UTF8_STRING", "hello", ClipFormat::UnicodeText, utf8_to_utf16le("hello")},
      {"chinese", "UTF8_STRING", "你好，剪贴板", ClipFormat::UnicodeText, utf8_to_utf16le("你好，剪贴板")},
      {"mime text", "text/plain;charset=utf-8", "línea", ClipFormat::UnicodeText, utf8_to_utf16le("línea")},
      {"latin-1", "STRING", "caf\xe9", ClipFormat::UnicodeText, utf8_to_utf16le("café")},
      {"png", "image/png", PNG_SIGNATURE + "data", ClipFormat::Png, PNG_SIGNATURE + "data"},
      {"bmp as dib", "image/bmp", dib_to_bmp_file(dib), ClipFormat::Dib, dib},
      {"bmp as dib v5", "image/bmp", dib_to_bmp_file(dib), ClipFormat::DibV5, dib},
      {"uri list", "text/uri-list", "# comment\r\nfile:///tmp/a%20b.txt\r\nfile:///tmp/%E4%BD%A0.png\r\n",
       ClipFormat::Files, build_file_drop({"/tmp/a b.txt", "/tmp/你.png"})},
      {"gnome files", "x-special/gnome-copied-files", "copy\nfile:///home/u/x.pdf", ClipFormat::Files,
       build_file_drop({"/home/u/x.pdf"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = xclip_set(c.target, c.data);
    EXPECT_TRUE(clip->is_format_available(c.format));
    auto got = clip->get_data(c.format, NO_CAP);
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(*got, c.expected);
    // A single offer must not make unrelated formats appear. The two bitmap formats are not asked
    // about here, as one BMP answers for both.
    for (ClipFormat other : {ClipFormat::Files, ClipFormat::Png, ClipFormat::UnicodeText}) {
      if (other == c.format) continue;
      EXPECT_FALSE(clip->is_format_available(other));
      EXPECT_FALSE(clip->get_data(other, NO_CAP));
    }
  }
}

// The text read that skips UTF-16 gives what the UTF-16 read converted gives, with
// the same cap: invalid bytes, a NUL, Latin-1 and a text large enough for pieces.
TEST_F(X11ClipboardTest, TextAsUtf8IsTheUnicodeTextConverted) {
  std::string big(3 << 20, 'y');
  // Two bytes replace three, so the text becomes one byte shorter; neither ff nor fe can occur in
  // valid UTF-8.
  big.replace(10, 3, "\xff\xfe");
  big.replace(2000, 6, "文字");
  std::string big_valid = big;
  // Only the two invalid bytes change, so this text differs from `big` in validity alone.
  big_valid.replace(10, 2, "ok");
  // The bad text holds a lead byte without its continuation and an encoded surrogate. The length
  // 12 counts 6 + 1 + 5 bytes, keeping the NUL and what follows it.
  const std::pair<std::string, std::string> cases[] = {
      {"UTF8_STRING", "你好，剪贴板"},
      {"UTF8_STRING", "bad \xc3( and \xed\xa0\x80 surrogate"},
      {"UTF8_STRING", std::string("before\0after", 12)},
      {"text/plain;charset=utf-8", "línea"},
      {"STRING", "caf\xe9"},
      {"UTF8_STRING", big},
      {"UTF8_STRING", big_valid},
  };
  for (const auto& [target, data] : cases) {
    // Cut to 40 bytes, so that a failure does not print megabytes.
    SCOPED_TRACE(target + ": " + data.substr(0, 40));
    auto owner = xclip_set(target, data);
    auto units = clip->get_data(ClipFormat::UnicodeText, NO_CAP);
    ASSERT_TRUE(units) << units.error().full_text();
    auto text = clip->get_text(NO_CAP);
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_TRUE(*text == utf16le_to_utf8(*units));
    // Hashed while its pieces arrive: the hash of the text as given.
    auto hashed = clip->get_hashed_text(NO_CAP);
    ASSERT_TRUE(hashed) << hashed.error().full_text();
    EXPECT_TRUE(hashed->text == *text);
    // The hash covers the converted text, so for invalid input it is not the hash of the bytes the
    // owner sent.
    EXPECT_EQ(hashed->sha256, sha256_hex(*text));
    // The cap counts UTF-16 bytes even though UTF-8 is returned: "café" needs 10 with its
    // terminator, so 10 passes and 9 is refused, although its UTF-8 is only 5 bytes long.
    EXPECT_TRUE(clip->get_text(units->size()));
    auto over = clip->get_text(units->size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "剪贴板数据过大");
  }
}

TEST_F(X11ClipboardTest, LargeForeignContentArrivesInPieces) {
  std::string text(5 << 20, 'x');
  // Line feeds at an uneven spacing of 997 make a lost, repeated or swapped piece visible, which a
  // run of equal letters would hide.
  for (size_t i = 0; i < text.size(); i += 997) text[i] = '\n';
  text.replace(100, 6, "中文");
  std::string png = random_bytes(8 << 20, PNG_SIGNATURE);
  {
    auto owner = xclip_set("UTF8_STRING", text);
    auto got = clip->get_data(ClipFormat::UnicodeText, NO_CAP);
    ASSERT_TRUE(got) << got.error().full_text();
    // Compared inside EXPECT_TRUE so that a mismatch does not dump both values.
    EXPECT_TRUE(*got == utf8_to_utf16le(text));
  }
  {
    auto owner = xclip_set("image/png", png);
    auto got = clip->get_data(ClipFormat::Png, NO_CAP);
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->size(), png.size());
    EXPECT_TRUE(*got == png);
  }
  // Shows that both reads really went in pieces; without it the test could pass on plain
  // transfers.
  EXPECT_EQ(clip->stats().incremental_reads, 2u);
}

// xclip announces no size for a transfer in pieces: the room made up front (64 MB) is
// outgrown by a bigger value, which must still arrive whole and in order.
TEST_F(X11ClipboardTest, AValueBeyondTheRoomMadeForItArrivesWhole) {
  // One megabyte more than the room made up front, so the buffer has to grow during the transfer.
  std::string png = random_bytes(65 << 20, PNG_SIGNATURE);
  auto owner = xclip_set("image/png", png);
  auto got = clip->get_data(ClipFormat::Png, NO_CAP);
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(got->size(), png.size());
  EXPECT_TRUE(*got == png);
}

// A picture read into the last picture's kept buffer holds its own bytes only, also
// after a bigger one; a text never takes that buffer (it would keep the picture's
// pages for as long as the text lives).
TEST_F(X11ClipboardTest, APictureReadIntoTheKeptBufferHoldsOnlyItsOwnBytes) {
  // An earlier test may have left a buffer behind, and that would spoil the address and size
  // checks below.
  drop_spare_buffer();
  std::string big = random_bytes(9 << 20, PNG_SIGNATURE);
  // The added word shifts the random stream. Without it this value would equal the first 3 MB of
  // `big`, and stale bytes from the earlier picture would go unnoticed.
  std::string small = random_bytes(3 << 20, PNG_SIGNATURE + "small");
  const char* kept = nullptr;
  {
    auto owner = xclip_set("image/png", big);
    auto got = clip->get_data(ClipFormat::Png, NO_CAP);
    ASSERT_TRUE(got) << got.error().full_text();
    ASSERT_TRUE(*got == big);
    // Taken before the move, after which `got` no longer holds the allocation. It is only
    // compared, never read through.
    kept = got->data();
    keep_spare_buffer(std::move(*got));
  }
  ASSERT_EQ(spare_buffer_bytes(), big.size());
  {
    auto owner = xclip_set("UTF8_STRING", std::string(2 << 20, 't'));
    auto got = clip->get_data(ClipFormat::UnicodeText, NO_CAP);
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(spare_buffer_bytes(), big.size()) << "a text took the picture's buffer";
  }
  {
    auto owner = xclip_set("image/png", small);
    auto got = clip->get_data(ClipFormat::Png, NO_CAP);
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->data(), kept) << "the kept buffer was not used";
    EXPECT_EQ(got->size(), small.size());
    EXPECT_TRUE(*got == small);
  }
  // The read took the spare buffer out, and the result freed it at the end of its scope instead of
  // giving it back.
  EXPECT_EQ(spare_buffer_bytes(), 0u);
}

TEST_F(X11ClipboardTest, DataOverTheCallersCapIsRefused) {
  {
    auto owner = xclip_set("image/png", std::string(3 << 20, 'p'));
    auto got = clip->get_data(ClipFormat::Png, 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "剪贴板数据过大");
    // The cap is inclusive, and a refused read leaves the owner's content readable.
    auto again = clip->get_data(ClipFormat::Png, 3 << 20);
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(again->size(), size_t{3} << 20) << *again;
  }
  {
    // The cap is on the representation: 6 bytes of UTF-8 are 6 bytes of UTF-16 here.
    auto owner = xclip_set("UTF8_STRING", "你好");
    // Two characters make 4 bytes and the terminator 2 more, hence exactly 6.
    EXPECT_TRUE(clip->get_data(ClipFormat::UnicodeText, 6));
    EXPECT_FALSE(clip->get_data(ClipFormat::UnicodeText, 5));
  }
}

TEST_F(X11ClipboardTest, OurTextIsServedAsEveryTextTarget) {
  ASSERT_TRUE(clip->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("你好 abc")}}));
  auto targets = xclip_get("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t :
       {"TARGETS", "MULTIPLE", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"}) {
    // The line feed keeps "text/plain" from matching inside "text/plain;charset=utf-8".
    EXPECT_NE(targets->find(std::string(t) + "\n"), std::string::npos) << t << " missing in " << *targets;
  }
  EXPECT_EQ(xclip_get("UTF8_STRING"), "你好 abc");
  EXPECT_EQ(xclip_get("text/plain;charset=utf-8"), "你好 abc");
  EXPECT_EQ(xclip_get("text/plain"), "你好 abc");
  // STRING is Latin-1, so each character outside it becomes one question mark.
  EXPECT_EQ(xclip_get("STRING"), "?? abc");
  EXPECT_FALSE(xclip_get("image/png"));
}

TEST_F(X11ClipboardTest, OurPicturesAndFilesAreServedAsTheirTargets) {
  std::string dib_v5 = random_bytes(124 + 64);
  // A DIB starts with its header size in little-endian order, 7c being the 124 bytes of a V5
  // header; the replacement keeps the total at 188.
  dib_v5.replace(0, 4, std::string("\x7c\0\0\0", 4));
  std::string png = random_bytes(8 << 20, PNG_SIGNATURE);
  ASSERT_TRUE(clip->set_data({{ClipFormat::Png, png}, {ClipFormat::DibV5, dib_v5}}));
  auto got_png = xclip_get("image/png");
  ASSERT_TRUE(got_png);
  EXPECT_TRUE(*got_png == png);
  EXPECT_GE(clip->stats().incremental_writes, 1u);
  EXPECT_EQ(xclip_get("image/bmp"), dib_to_bmp_file(dib_v5));

  std::vector<std::string> paths = {"/tmp/a b.txt", "/tmp/你好/c#1.png"};
  ASSERT_TRUE(clip->set_data({{ClipFormat::Files, build_file_drop(paths)}}));
  // The "#" has to be escaped as %23, or a reader would take the rest for a fragment; slashes stay
  // as they are.
  EXPECT_EQ(xclip_get("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///tmp/%E4%BD%A0%E5%A5%BD/c%231.png\r\n");
  EXPECT_EQ(xclip_get("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/%E4%BD%A0%E5%A5%BD/c%231.png");
  // A write replaces the whole offer, so the picture from the first write is gone.
  EXPECT_FALSE(xclip_get("image/png"));
}

TEST_F(X11ClipboardTest, OneMultipleRequestGetsEachOfferedTarget) {
  ASSERT_TRUE(
      clip->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("多 multi")}, {ClipFormat::Png, PNG_SIGNATURE}}));
  auto got = test::clipboard_multiple({"UTF8_STRING", "image/png", "image/bmp", "STRING"});
  ASSERT_TRUE(got);
  // Answers keep the order of the request, and a target that is not offered keeps its place as an
  // empty entry.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], "多 multi");
  EXPECT_EQ((*got)[1], PNG_SIGNATURE);
  EXPECT_EQ((*got)[2], std::nullopt);  // not offered
  EXPECT_EQ((*got)[3], "? multi");
}

TEST_F(X11ClipboardTest, ReadingOurOwnLargeWriteFromAnotherThread) {
  std::string png = random_bytes(8 << 20, PNG_SIGNATURE);
  ASSERT_TRUE(clip->set_data({{ClipFormat::Png, png}}));
  Result<std::string> got;
  std::thread reader([&] { got = clip->get_data(ClipFormat::Png, NO_CAP); });
  // The join also makes the reader's assignment to `got` visible to this thread.
  reader.join();
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_TRUE(*got == png);
  // One transfer counted on both sides of the same object: it served its own reader in pieces, so
  // serving must go on while a read waits.
  EXPECT_EQ(clip->stats().incremental_reads, 1u);
  EXPECT_EQ(clip->stats().incremental_writes, 1u);
}

TEST_F(X11ClipboardTest, AnotherOwnerReplacesOursAndWeCanTakeItBack) {
  ASSERT_TRUE(clip->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("ours")}}));
  uint32_t after_ours = clip->sequence_number();
  EXPECT_NE(after_ours, 0u);
  {
    auto owner = xclip_set("UTF8_STRING", "theirs");
    EXPECT_EQ(clip->get_data(ClipFormat::UnicodeText, NO_CAP), utf8_to_utf16le("theirs"));
    // The other client is still running, so ownership is taken from a live owner and not picked up
    // after its exit.
    ASSERT_TRUE(clip->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("ours again")}}));
    EXPECT_EQ(clip->get_data(ClipFormat::UnicodeText, NO_CAP), utf8_to_utf16le("ours again"));
    EXPECT_EQ(xclip_get("UTF8_STRING"), "ours again");
  }
  // Two changes followed, theirs and ours, so the number must have grown by at least 2.
  EXPECT_GT(clip->sequence_number(), after_ours + 1);
}

// The looks before a read take in only the change events that have arrived: each of our
// own writes is seen by the very next look all the same.
TEST_F(X11ClipboardTest, TheNextLookAfterEachOfOurWritesSeesIt) {
  const std::string png = PNG_SIGNATURE + "body";
  for (int i = 0; i < 100; ++i) {
    const std::string text = "ours " + std::to_string(i);
    ASSERT_TRUE(clip->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le(text)}}));
    // From the second round on, a look that missed the text write would still see the last round's
    // picture.
    EXPECT_EQ(clip->format_offered(ClipFormat::Png), false) << "write " << i;
    EXPECT_EQ(clip->get_data(ClipFormat::UnicodeText, NO_CAP), utf8_to_utf16le(text)) << "write " << i;
    ASSERT_TRUE(clip->set_data({{ClipFormat::Png, png}}));
    EXPECT_EQ(clip->format_offered(ClipFormat::Png), true) << "write " << i;
    EXPECT_EQ(clip->get_data(ClipFormat::Png, NO_CAP), png) << "write " << i;
  }
}

TEST_F(X11ClipboardTest, AnOwnerThatDoesNotAnswerTimesOut) {
  auto owner = xclip_set("UTF8_STRING", "frozen");
  // The stopped process keeps the selection but can neither answer nor refuse, which leaves only
  // the timeout to end the read.
  owner->signal(SIGSTOP);
  auto got = clip->get_data(ClipFormat::UnicodeText, NO_CAP);
  ASSERT_FALSE(got);
  // Reported as busy, so that the caller tries again.
  EXPECT_TRUE(is_clipboard_open_error(got.error())) << got.error().full_text();
  // Awake again before the second read, so the owner itself is no longer the reason for that read
  // to fail.
  owner->signal(SIGCONT);
  // The failed question is remembered for this change (one wait per change, not one
  // per question); the owner's next change is read as usual.
  auto again = clip->get_data(ClipFormat::UnicodeText, NO_CAP);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_clipboard_open_error(again.error())) << again.error().full_text();
  owner.reset();
  auto next = xclip_set("UTF8_STRING", "thawed");
  EXPECT_EQ(clip->get_data(ClipFormat::UnicodeText, NO_CAP), utf8_to_utf16le("thawed"));
}

TEST_F(X11ClipboardTest, AnEmptyClipboardOffersNothing) {
  {
    auto owner = xclip_set("UTF8_STRING", "gone soon");
    EXPECT_TRUE(clip->is_format_available(ClipFormat::UnicodeText));
  }
  // The loss of the owner is noticed some time after its process ends, so this first look is
  // repeated; the ones below can then rely on it.
  EXPECT_TRUE(wait_until([&] { return !clip->is_format_available(ClipFormat::UnicodeText); }));
  for (ClipFormat f : {ClipFormat::Files, ClipFormat::Dib, ClipFormat::DibV5, ClipFormat::Png}) {
    EXPECT_FALSE(clip->is_format_available(f));
  }
  EXPECT_FALSE(clip->get_data(ClipFormat::UnicodeText, NO_CAP));
}

TEST_F(X11ClipboardTest, ChangeLoopReportsEveryNewOwnerUntilShutDown) {
  // Atomic because the callback runs on the loop's thread while this one polls the count.
  std::atomic<int> changes{0};
  Result<void> loop_result;
  std::thread loop([&] { loop_result = clip->run_change_loop([&] { changes.fetch_add(1); }); });
  // The loop's own connection selects the events only once it runs; wait for that
  // by making changes until one is seen.
  ASSERT_TRUE(wait_until([&] {
    (void)clip->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("ping")}});
    return changes.load() > 0;
  }));
  // Notifications of the pings may still be on their way, so counts are lower bounds.
  int before = changes.load();
  auto owner = xclip_set("UTF8_STRING", "one");
  EXPECT_TRUE(wait_until([&] { return changes.load() >= before + 1; }));
  before = changes.load();
  ASSERT_TRUE(clip->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("two")}}));
  EXPECT_TRUE(wait_until([&] { return changes.load() >= before + 1; }));
  // The loop returns only after the stop, so this has to come before the join.
  clip->stop();
  loop.join();
  // Being stopped is a normal end for the loop, and its result may be read only after the join.
  EXPECT_TRUE(loop_result) << loop_result.error().full_text();
}

TEST_F(X11ClipboardTest, MalformedFileListIsRefusedWithoutTouchingTheClipboard) {
  ASSERT_TRUE(clip->set_data({{ClipFormat::UnicodeText, utf8_to_utf16le("kept")}}));
  auto r = clip->set_data({{ClipFormat::Files, std::string("\x05\0\0\0", 4)}});
  EXPECT_FALSE(r);
  // The bad list must be rejected before the selection is touched, so the earlier text is still
  // served.
  EXPECT_EQ(clip->get_data(ClipFormat::UnicodeText, NO_CAP), utf8_to_utf16le("kept"));
}

}  // namespace
}  // namespace vorrel::platform::x11
