#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "clip/image.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/memory.h"
#include "support/eventually.h"
#include "support/resident.h"
#include "support/sanitizer.h"

namespace vorrel {
namespace {

using platform::ClipFormat;
using platform::fake::FakeClipboard;
using platform::fake::FakeInput;
using namespace std::chrono_literals;

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out + std::string(2, '\0');
}

// Runs the listener thread body on a fake clipboard for the life of the object,
// with the clip slot feeding `rx`.
struct ListenerFixture : testing::Test {
  void SetUp() override {
    auto [tx, r] = make_channel<ClipContent>();
    rx = std::move(r);
    clip_sender_slot().replace(std::move(tx));
  }
  void start() {
    listener = std::thread([this] { clip_listener_thread(cb); });
  }
  void TearDown() override {
    cb.stop();
    if (listener.joinable()) listener.join();
    clip_sender_slot().clear();
  }
  // Notifies `n` times and waits until the listener has handled them all.
  void notify(int n = 1) {
    for (int i = 0; i < n; ++i) cb.notify();
    ASSERT_TRUE(cb.wait_idle());
  }
  std::vector<std::string> received_texts() {
    std::vector<std::string> out;
    for (auto& c : rx.drain()) out.push_back(std::get<ClipText>(c).text);
    return out;
  }

  FakeClipboard cb;
  Receiver<ClipContent> rx;
  std::thread listener;
};

TEST_F(ListenerFixture, ReadsAndSendsOncePerSequenceNumber) {
  start();
  cb.offer({{ClipFormat::UnicodeText, utf16le("first")}});
  notify(2);
  EXPECT_EQ(received_texts(), std::vector<std::string>{"first"});
  EXPECT_EQ(cb.get_calls(ClipFormat::UnicodeText), 1);

  cb.offer({{ClipFormat::UnicodeText, utf16le("second")}});
  notify();
  auto got = rx.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<ClipText>(got[0]).text, "second");
  EXPECT_EQ(clip_hash(got[0]), sha256_hex(std::string("second")));

  // The same content copied again is a new change and is sent again.
  cb.offer({{ClipFormat::UnicodeText, utf16le("second")}});
  notify();
  EXPECT_EQ(received_texts(), std::vector<std::string>{"second"});
}

TEST_F(ListenerFixture, SequenceZeroCapturesNothing) {
  start();
  cb.offer({{ClipFormat::UnicodeText, utf16le("hidden")}});
  cb.set_sequence(0);
  notify(2);
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_EQ(cb.get_calls(ClipFormat::UnicodeText), 0);
}

TEST_F(ListenerFixture, UnusableClipboardAndGoneReceiverSendNothingAndListeningGoesOn) {
  start();
  cb.offer({});
  notify();
  EXPECT_TRUE(rx.drain().empty());

  rx = Receiver<ClipContent>();  // the consumer is gone
  cb.offer({{ClipFormat::UnicodeText, utf16le("dropped")}});
  notify();

  auto [tx, r] = make_channel<ClipContent>();
  rx = std::move(r);
  clip_sender_slot().replace(std::move(tx));
  cb.offer({{ClipFormat::UnicodeText, utf16le("later")}});
  notify();
  EXPECT_EQ(received_texts(), std::vector<std::string>{"later"});
}

TEST_F(ListenerFixture, WaitsBeforeReading) {
  start();
  cb.offer({{ClipFormat::UnicodeText, utf16le("x")}});
  auto before = std::chrono::steady_clock::now();
  notify();
  auto times = cb.attempt_times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - before, std::chrono::milliseconds(CLIP_SETTLE_DELAY_MS));
}

TEST_F(ListenerFixture, NotificationSourceThatCannotBeSetUpIsReported) {
  cb.set_loop_error(Error::with_cause("无法连接显示服务器", "DISPLAY 未设置"));
  testing::internal::CaptureStderr();
  clip_listener_thread(cb);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "创建监听窗口失败: 无法连接显示服务器: DISPLAY 未设置\n");
}

RgbaImage noise_picture(uint32_t w, uint32_t h, uint32_t seed) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (auto& b : img.pixels) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
  return img;
}

ClipImage expected_capture(const RgbaImage& img) {
  auto enc = encode_clip_image(img).value();
  std::string hash = sha256_hex(enc.png);
  return {enc.png, enc.thumb_png, hash};
}

// Pictures are finished off the listener's thread; every capture still arrives as the
// synchronous read makes it, in the order of the copies.
TEST_F(ListenerFixture, PicturesAndTextsArriveAsReadInCopyOrder) {
  start();
  RgbaImage first = noise_picture(900, 500, 1), second = noise_picture(300, 120, 2);
  std::vector<ClipContent> got;
  auto arrive = [&](size_t n) {
    while (got.size() < n) {
      auto c = rx.recv_for(10s);
      if (!c) return false;
      got.push_back(std::move(*c));
    }
    return true;
  };
  cb.offer({{ClipFormat::Png, encode_png(first).value()}});
  notify();
  cb.offer({{ClipFormat::UnicodeText, utf16le("between")}});
  notify();
  ASSERT_TRUE(arrive(2));
  // A PNG that does not decode: the plain bitmap beside it is taken, as before (the
  // clipboard is read again for it, so nothing else is copied meanwhile).
  cb.offer({{ClipFormat::Png, "\x89PNG\r\n\x1a\n broken"}, {ClipFormat::Dib, encode_dibv5(second)}});
  notify();
  ASSERT_TRUE(arrive(3));
  cb.offer({{ClipFormat::UnicodeText, utf16le("last")}});
  notify();
  ASSERT_TRUE(arrive(4));

  auto same_image = [](const ClipContent& c, const ClipImage& want) {
    auto* img = std::get_if<ClipImage>(&c);
    return img && img->png == want.png && img->thumb_png == want.thumb_png && img->hash == want.hash;
  };
  EXPECT_TRUE(same_image(got[0], expected_capture(first)));
  EXPECT_EQ(std::get<ClipText>(got[1]).text, "between");
  EXPECT_TRUE(same_image(got[2], expected_capture(second)));
  EXPECT_EQ(std::get<ClipText>(got[3]).text, "last");
}

// The fake clipboard with the plain bitmap held back until the test lets it go.
struct GatedClipboard : platform::Clipboard {
  FakeClipboard& inner;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, open = false;

  explicit GatedClipboard(FakeClipboard& c) : inner(c) {}
  bool is_format_available(ClipFormat f) override { return inner.is_format_available(f); }
  Result<std::string> get_data(ClipFormat f, uint64_t max_bytes) override {
    if (f == ClipFormat::Dib) {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    return inner.get_data(f, max_bytes);
  }
  Result<void> set_data(std::vector<platform::ClipData> formats) override { return inner.set_data(std::move(formats)); }
  uint32_t sequence_number() override { return inner.sequence_number(); }
  Result<void> run_change_loop(const std::function<void()>& on_change) override {
    return inner.run_change_loop(on_change);
  }
  void stop() override { inner.stop(); }
  bool wait_asked() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return asked; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// While a picture is being finished the listener handles the next copy; that copy
// waits behind the picture, and a picture whose read the next copy overtook (here
// its fallback to the plain bitmap) gives nothing, as a read interrupted by a change
// always does.
TEST_F(ListenerFixture, ListenerIsFreeWhileAPictureIsFinished) {
  GatedClipboard gated(cb);
  listener = std::thread([&] { clip_listener_thread(gated); });
  cb.offer({{ClipFormat::Png, "\x89PNG\r\n\x1a\n broken"}, {ClipFormat::Dib, encode_dibv5(noise_picture(40, 30, 3))}});
  cb.notify();
  ASSERT_TRUE(gated.wait_asked());  // the finishing thread is now held up

  cb.offer({{ClipFormat::UnicodeText, utf16le("next")}});
  notify();  // returns: the listener has read the next copy
  EXPECT_EQ(cb.get_calls(ClipFormat::UnicodeText), 1);
  EXPECT_FALSE(rx.try_recv()) << "nothing overtakes the picture";

  gated.release();
  auto got = rx.recv_for(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ClipText>(*got).text, "next");
  cb.stop();
  listener.join();
  EXPECT_TRUE(rx.drain().empty());
}

// Quitting while captures wait behind a picture that is still being finished: the
// listener ends at once, and each waiting capture is still finished and sent, in the
// order of the copies, before its thread is gone.
TEST_F(ListenerFixture, CapturesWaitingWhenListeningStopsAreStillSentInOrder) {
  GatedClipboard gated(cb);
  listener = std::thread([&] { clip_listener_thread(gated); });
  cb.offer({{ClipFormat::Png, "\x89PNG\r\n\x1a\n broken"}, {ClipFormat::Dib, encode_dibv5(noise_picture(40, 30, 4))}});
  cb.notify();
  ASSERT_TRUE(gated.wait_asked());  // the finishing thread is held up on the first copy

  RgbaImage second = noise_picture(700, 400, 5);
  cb.offer({{ClipFormat::Png, encode_png(second).value()}});
  notify();
  cb.offer({{ClipFormat::UnicodeText, utf16le("last")}});
  notify();
  EXPECT_FALSE(rx.try_recv()) << "both wait behind the first";

  cb.stop();
  gated.release();
  listener.join();
  auto got = rx.drain();
  // The first copy's fallback read came after later copies: it gives nothing.
  ASSERT_EQ(got.size(), 2u);
  auto* img = std::get_if<ClipImage>(&got[0]);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->hash, expected_capture(second).hash);
  EXPECT_EQ(std::get<ClipText>(got[1]).text, "last");
}

// The consumer stops taking captures for a while (a store stalled on the disk) while
// texts and pictures go on being copied: once it goes on, every copy is there, in the
// order of the copies, none dropped meanwhile.
TEST_F(ListenerFixture, CopiesDuringAStalledStoreAreAllKeptInOrder) {
  start();
  std::vector<std::string> want;
  std::vector<RgbaImage> pictures;
  for (int i = 0; i < 30; ++i) {
    if (i % 5 == 2) {
      pictures.push_back(noise_picture(120 + i, 80, static_cast<uint32_t>(i)));
      cb.offer({{ClipFormat::Png, encode_png(pictures.back()).value()}});
      want.push_back("picture " + expected_capture(pictures.back()).hash);
    } else {
      want.push_back("text " + std::to_string(i));
      cb.offer({{ClipFormat::UnicodeText, utf16le(want.back())}});
    }
    notify();
  }
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto c = rx.recv_for(10s);
    ASSERT_TRUE(c) << got.size() << " of " << want.size();
    if (auto* t = std::get_if<ClipText>(&*c)) got.push_back(t->text);
    if (auto* img = std::get_if<ClipImage>(&*c)) got.push_back("picture " + img->hash);
  }
  EXPECT_EQ(got, want);
}

// While the finishing is held up, the listener reads and queues the copies up to the
// bound; there it waits for room before reading the next one (which the clipboard
// still holds), so nothing read is dropped and the order holds.
TEST(CaptureFinisher, AtTheBoundTheListenerWaitsForRoomAndLosesNothing) {
  FakeClipboard cb;
  GatedClipboard gated(cb);
  auto [tx, rx] = make_channel<ClipContent>();
  clip_sender_slot().replace(std::move(tx));
  std::vector<std::string> texts;
  {
    CaptureFinisher finisher(gated, {3, uint64_t{1} << 30});
    uint32_t last = 0;
    // A picture whose finishing waits on the gate, then texts behind it.
    cb.offer(
        {{ClipFormat::Png, "\x89PNG\r\n\x1a\n broken"}, {ClipFormat::Dib, encode_dibv5(noise_picture(40, 30, 7))}});
    handle_clipboard_update(gated, last, finisher);
    ASSERT_TRUE(gated.wait_asked());
    cb.offer({{ClipFormat::UnicodeText, utf16le("queued")}});
    handle_clipboard_update(gated, last, finisher);
    EXPECT_EQ(finisher.full_count(), 0u);
    // The third waiting capture meets the bound: its handling waits for room.
    cb.offer({{ClipFormat::UnicodeText, utf16le("at the bound")}});
    std::atomic<bool> returned{false};
    std::thread listener([&] {
      handle_clipboard_update(gated, last, finisher);
      returned = true;
    });
    ASSERT_TRUE(test::eventually([&] { return finisher.full_count() == 1; }));
    EXPECT_FALSE(returned.load()) << "the listener waits at the bound";
    EXPECT_FALSE(rx.try_recv());
    gated.release();
    listener.join();
    cb.offer({{ClipFormat::UnicodeText, utf16le("after")}});
    handle_clipboard_update(gated, last, finisher);
  }
  for (auto& c : rx.drain()) {
    if (auto* t = std::get_if<ClipText>(&c)) texts.push_back(t->text);
  }
  clip_sender_slot().clear();
  // The picture's fallback read came after later copies: it gives nothing, as any read
  // a change overtook; every text read is there, in order.
  EXPECT_EQ(texts, (std::vector<std::string>{"queued", "at the bound", "after"}));
}

// A text of megabytes is handed on at once, ahead of the finisher, and the free memory
// still goes back to the system shortly after it, as after a big picture.
TEST(CaptureFinisher, TheFreeMemoryGoesBackShortlyAfterABigText) {
  FakeClipboard cb;
  auto [tx, rx] = make_channel<ClipContent>();
  clip_sender_slot().replace(std::move(tx));
  {
    CaptureFinisher finisher(cb);
    uint32_t last = 0;
    cb.offer({{ClipFormat::UnicodeText, utf16le(std::string(size_t{2} << 20, 'x'))}});
    handle_clipboard_update(cb, last, finisher);
    auto got = rx.recv_for(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<ClipText>(*got).text.size(), size_t{2} << 20);
    EXPECT_TRUE(test::eventually([&] { return finisher.release_count() == 1; }, 10s));
  }
  clip_sender_slot().clear();
}

// A 4K picture takes over 100 MB while it is finished (its PNG, pixels, filtered rows
// and deflated pieces); shortly after it was handed on, the process is back within
// 20 MB of what it was before.
TEST_F(ListenerFixture, MemoryGoesBackShortlyAfterABigPicture) {
  auto photo = [](uint32_t w, uint32_t h) {
    RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
    uint32_t seed = 5;
    for (size_t i = 0; i < img.pixels.size(); ++i)
      img.pixels[i] = static_cast<uint8_t>(i / 4 % w / 16 + ((seed = seed * 1103515245 + 12345) >> 30));
    return img;
  };
  start();
  // First a small picture: the listener's threads and heaps exist before measuring.
  cb.offer({{ClipFormat::Png, encode_png(noise_picture(300, 200, 4)).value()}});
  cb.notify();
  ASSERT_TRUE(rx.recv_for(30s));
  cb.offer({{ClipFormat::Png, encode_png(photo(3840, 2160)).value()}});
  platform::release_free_memory();  // what making the picture here left
  long before = test::rss_kib();
  cb.notify();
  auto got = rx.recv_for(60s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<ClipImage>(*got));
  got.reset();
  // Its transfer's buffer waits a while for the next picture, then goes too.
  EXPECT_GT(platform::spare_buffer_bytes(), 0u);
  test::eventually([] { return platform::spare_buffer_bytes() == 0; }, 30s);
  constexpr long BOUND_KIB = 20 * 1024;
  long now = test::rss_kib();
  test::eventually(
      [&] {
        now = test::rss_kib();
        return now - before <= BOUND_KIB * test::SANITIZER_RSS_FACTOR;
      },
      30s);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(now - before, BOUND_KIB * test::SANITIZER_RSS_FACTOR) << "RSS " << before << " KiB before, " << now;
#else
  (void)now;  // freed blocks sit in AddressSanitizer's quarantine
#endif
}

TEST(SenderSlot, ReplacingDropsTheOldSender) {
  SenderSlot<int> slot;
  auto [tx1, rx1] = make_channel<int>();
  auto [tx2, rx2] = make_channel<int>();
  slot.send(0);  // empty slot: dropped
  slot.replace(std::move(tx1));
  slot.send(1);
  slot.replace(std::move(tx2));
  slot.send(2);
  EXPECT_EQ(rx1.recv(), 1);
  EXPECT_EQ(rx1.recv(), std::nullopt) << "the old channel has ended";
  EXPECT_EQ(rx2.try_recv(), 2);
}

TEST(StartClipboardMonitor, ListensOnItsOwnThread) {
  FakeClipboard cb;
  auto [tx, rx] = make_channel<ClipContent>();
  auto listener = start_clipboard_monitor(std::move(tx), cb);
  ASSERT_TRUE(listener);
  cb.offer({{ClipFormat::Files, build_file_drop({"/tmp/a"})}});
  cb.notify();
  auto got = rx.recv_for(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ClipFiles>(*got).paths, std::vector<std::string>{"/tmp/a"});
  // The loop ends on stop, and its thread with it, before the clipboard goes.
  cb.stop();
  listener->join();
  clip_sender_slot().clear();
}

// Copies made before the consumer runs wait in the clip channel up to its bound, by
// number or by bytes, and no further: the listener then waits for room before it reads
// the next copy, and every copy still arrives, in order, once the consumer takes them.
TEST(MakeClipChannel, CopiesBeforeTheConsumerRunsAreHeldWithinTheBound) {
  struct Case {
    const char* name;
    ClipQueueBound bound;
    size_t held;  // captures queued when the listener meets the bound
  } cases[] = {
      {"by number", {3, uint64_t{1} << 30}, 3},
      {"by bytes", {64, 250}, 3},  // texts of 100 bytes: the third still passes at 200
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard cb;
    auto [tx, rx] = make_clip_channel(c.bound);
    auto listener = start_clipboard_monitor(std::move(tx), cb);
    ASSERT_TRUE(listener);
    // However the case ends, a send waiting for room is let go and the loop ends
    // before the listener's thread is joined.
    struct StopFirst {
      FakeClipboard& cb;
      Receiver<ClipContent>& rx;
      ~StopFirst() {
        { auto gone = std::move(rx); }
        cb.stop();
        clip_sender_slot().clear();
      }
    } stop_first{cb, rx};
    std::vector<std::string> copied;
    auto copy = [&] {
      copied.push_back(std::to_string(copied.size()) + std::string(99, 'x'));
      cb.offer({{ClipFormat::UnicodeText, utf16le(copied.back())}});
      cb.notify();
    };
    for (size_t i = 0; i < c.held; ++i) {
      copy();
      ASSERT_TRUE(cb.wait_idle());
    }
    // One more is read, and its send waits; the copy after it is not read meanwhile.
    copy();
    ASSERT_TRUE(
        test::eventually([&] { return cb.get_calls(ClipFormat::UnicodeText) == static_cast<int>(c.held) + 1; }));
    copy();
    std::vector<std::string> got;
    for (auto& clip : rx.drain()) got.push_back(std::get<ClipText>(clip).text);
    EXPECT_EQ(got, std::vector<std::string>(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(c.held)));
    // The consumer running: the waiting copy and the next one follow.
    while (got.size() < copied.size()) {
      auto clip = rx.recv_for(10s);
      ASSERT_TRUE(clip) << got.size() << " of " << copied.size();
      got.push_back(std::get<ClipText>(*clip).text);
    }
    EXPECT_EQ(got, copied);
  }
}

struct HookFixture : testing::Test {
  void SetUp() override {
    auto [tx, r] = make_channel<ClickEvent>();
    rx = std::move(r);
    click_sender_slot().replace(std::move(tx));
  }
  void TearDown() override {
    input.stop();
    if (hook.joinable()) hook.join();
    click_sender_slot().clear();
  }
  FakeInput input;
  Receiver<ClickEvent> rx;
  std::thread hook;
};

TEST_F(HookFixture, EveryLeftPressSendsOneEvent) {
  hook = std::thread([this] { mouse_hook_thread(input); });
  for (int i = 0; i < 3; ++i) input.press_left();
  ASSERT_TRUE(input.wait_idle());
  EXPECT_EQ(rx.drain().size(), 3u);

  // Each press says where the pointer was when it went down.
  input.set_window(platform::Rect{100, 100, 200, 200});
  input.set_cursor(platform::Point{150, 150});
  input.press_left();
  ASSERT_TRUE(input.wait_idle());
  input.set_cursor(platform::Point{10, 10});
  input.press_left();
  ASSERT_TRUE(input.wait_idle());
  auto presses = rx.drain();
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_FALSE(presses[0].outside);
  EXPECT_TRUE(presses[1].outside);

  rx = Receiver<ClickEvent>();  // a press nobody listens to is dropped
  input.press_left();
  ASSERT_TRUE(input.wait_idle());
}

TEST_F(HookFixture, HookThatCannotBeInstalledIsReported) {
  input.set_hook_error(Error("XInput2 不可用"));
  testing::internal::CaptureStderr();
  mouse_hook_thread(input);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "安装鼠标钩子失败\n");
}

TEST(StartMouseHook, HooksOnItsOwnThread) {
  FakeInput input;
  auto [tx, rx] = make_channel<ClickEvent>();
  auto hook = start_mouse_hook(std::move(tx), input);
  ASSERT_TRUE(hook);
  input.press_left();
  EXPECT_TRUE(rx.recv_for(10s));
  input.stop();
  hook->join();
  click_sender_slot().clear();
}

TEST(CursorOutsideMainWindow, EdgesAndFailures) {
  struct Case {
    std::optional<platform::Point> cursor;
    std::optional<platform::Rect> window;
    bool outside;
  };
  platform::Rect win{100, 50, 300, 200};
  std::vector<Case> cases{
      {platform::Point{100, 50}, win, false},   // top-left corner is inside
      {platform::Point{299, 199}, win, false},  // last pixel inside
      {platform::Point{200, 120}, win, false},
      {platform::Point{300, 120}, win, true},  // right edge
      {platform::Point{200, 200}, win, true},  // bottom edge
      {platform::Point{99, 120}, win, true},
      {platform::Point{200, 49}, win, true},
      {platform::Point{-5, -5}, win, true},
      {platform::Point{200, 120}, std::nullopt, false},  // no main window yet
      {std::nullopt, win, false},                        // cursor unknown
  };
  FakeInput input;
  for (const auto& c : cases) {
    input.set_cursor(c.cursor);
    input.set_window(c.window);
    EXPECT_EQ(cursor_outside_main_window(input), c.outside)
        << (c.cursor ? std::to_string(c.cursor->x) + "," + std::to_string(c.cursor->y) : "no cursor");
  }
}

}  // namespace
}  // namespace vorrel
