#pragma once
// What every Clipboard backend must do alike, run against the fake (unit) and the
// X11 backend (x11), so that tests written against the fake hold on the desktop.
// A backend type gives `static std::unique_ptr<platform::Clipboard> make()`,
// `static const char* unavailable()` (why it cannot run here, null when it can) and
// `static std::shared_ptr<void> change_elsewhere(Clipboard&, const std::string& text)`
// (another program copies `text`; what it returns keeps that copy alive).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

#include "platform/clipboard.h"

namespace vorrel::platform::contract {

inline std::string utf16z(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  out.append(2, '\0');
  return out;
}

// A file-drop block of `paths` (ASCII here), in the layout the capture logic builds.
inline std::string file_drop(const std::vector<std::string>& paths) {
  std::string out = std::string("\x14\0\0\0", 4) + std::string(12, '\0') + std::string("\x01\0\0\0", 4);
  for (const auto& p : paths) {
    for (char c : p) {
      out.push_back(c);
      out.push_back('\0');
    }
    out.append(2, '\0');
  }
  out.append(2, '\0');
  return out;
}

inline std::string dib(uint32_t header_size) {
  std::string d(header_size + 16, '\0');
  d[0] = static_cast<char>(header_size);
  d[4] = d[8] = 2;  // 2 x 2 pixels
  d[12] = 1;        // one plane
  d[14] = 32;       // bits per pixel
  for (size_t i = header_size; i < d.size(); ++i) d[i] = static_cast<char>(i * 7);
  return d;
}

inline const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "not really pixels";
constexpr uint64_t NO_CAP = UINT64_MAX;

template <class Backend>
class ClipboardContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    cb = Backend::make();
    ASSERT_TRUE(cb);
  }
  std::unique_ptr<Clipboard> cb;
};

TYPED_TEST_SUITE_P(ClipboardContract);

TYPED_TEST_P(ClipboardContract, EachFormatRoundTrips) {
  const std::pair<ClipFormat, std::string> cases[] = {
      {ClipFormat::UnicodeText, utf16z(u"hello 你好")},
      {ClipFormat::UnicodeText, utf16z(u"")},
      {ClipFormat::Files, file_drop({"/tmp/a b.txt", "/tmp/c"})},
      {ClipFormat::Files, file_drop({})},
      {ClipFormat::Png, PNG_BYTES},
      {ClipFormat::Dib, dib(40)},
      {ClipFormat::DibV5, dib(124)},
  };
  for (const auto& [format, bytes] : cases) {
    SCOPED_TRACE(static_cast<int>(format));
    ASSERT_TRUE(this->cb->set_data({{format, bytes}}));
    EXPECT_TRUE(this->cb->is_format_available(format));
    auto got = this->cb->get_data(format, NO_CAP);
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(*got, bytes);
  }
}

TYPED_TEST_P(ClipboardContract, ASetOffersItsFormatsAndNothingElse) {
  ASSERT_TRUE(this->cb->set_data(
      {{ClipFormat::UnicodeText, utf16z(u"t")}, {ClipFormat::Png, PNG_BYTES}, {ClipFormat::Files, file_drop({"/f"})}}));
  EXPECT_EQ(this->cb->get_data(ClipFormat::UnicodeText, NO_CAP), utf16z(u"t"));
  EXPECT_EQ(this->cb->get_data(ClipFormat::Png, NO_CAP), PNG_BYTES);
  EXPECT_EQ(this->cb->get_data(ClipFormat::Files, NO_CAP), file_drop({"/f"}));

  // The next set replaces all of it.
  ASSERT_TRUE(this->cb->set_data({{ClipFormat::UnicodeText, utf16z(u"only text")}}));
  for (ClipFormat absent : {ClipFormat::Png, ClipFormat::Files, ClipFormat::Dib, ClipFormat::DibV5}) {
    SCOPED_TRACE(static_cast<int>(absent));
    EXPECT_FALSE(this->cb->is_format_available(absent));
    auto got = this->cb->get_data(absent, NO_CAP);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "剪贴板中没有该格式");
    EXPECT_FALSE(is_clipboard_open_error(got.error()));
  }
}

TYPED_TEST_P(ClipboardContract, SequenceNumberChangesWithEverySet) {
  uint32_t before = this->cb->sequence_number();
  ASSERT_TRUE(this->cb->set_data({{ClipFormat::UnicodeText, utf16z(u"same")}}));
  uint32_t first = this->cb->sequence_number();
  EXPECT_NE(first, before);
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(this->cb->set_data({{ClipFormat::UnicodeText, utf16z(u"same")}}));
  uint32_t second = this->cb->sequence_number();
  EXPECT_NE(second, first);
  EXPECT_EQ(this->cb->sequence_number(), second);
}

TYPED_TEST_P(ClipboardContract, DataOverTheCapIsRefused) {
  ASSERT_TRUE(this->cb->set_data({{ClipFormat::Png, PNG_BYTES}}));
  auto over = this->cb->get_data(ClipFormat::Png, PNG_BYTES.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "剪贴板数据过大");
  EXPECT_EQ(this->cb->get_data(ClipFormat::Png, PNG_BYTES.size()), PNG_BYTES);
}

// Another program's copies reach the loop's callback on the loop's thread, and stop()
// from another thread ends it and every later one.
TYPED_TEST_P(ClipboardContract, TheChangeLoopReportsChangesOnItsThreadUntilStopped) {
  using namespace std::chrono_literals;
  std::atomic<int> changes{0};
  std::atomic<bool> on_loop_thread{true};
  std::promise<Result<void>> ended;
  auto end = ended.get_future();
  std::thread loop([&] {
    const auto me = std::this_thread::get_id();
    ended.set_value(this->cb->run_change_loop([&] {
      if (std::this_thread::get_id() != me) on_loop_thread = false;
      ++changes;
    }));
  });
  std::vector<std::shared_ptr<void>> owners;
  // The loop may start listening after the first copies: they go on until one is seen.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    owners.push_back(TypeParam::change_elsewhere(*this->cb, "copy " + std::to_string(i)));
    seen = eventually([&] { return changes.load() > 0; }, 1s);
  }
  EXPECT_TRUE(seen);
  const int before = changes.load();
  owners.push_back(TypeParam::change_elsewhere(*this->cb, "one more"));
  EXPECT_TRUE(eventually([&] { return changes.load() > before; }));
  EXPECT_TRUE(on_loop_thread.load());

  this->cb->stop();
  ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
  auto result = end.get();
  EXPECT_TRUE(result) << result.error().full_text();
  loop.join();

  auto later = std::async(std::launch::async, [&] { return this->cb->run_change_loop([] {}); });
  ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

// A copy made between the clipboard's making and its loop's start (the program's
// first instants) is not lost: the loop tells it as it starts.
TYPED_TEST_P(ClipboardContract, ACopyBeforeTheLoopListensIsToldWhenItStarts) {
  using namespace std::chrono_literals;
  const uint32_t before = this->cb->sequence_number();
  auto owner = TypeParam::change_elsewhere(*this->cb, "copied at start");
  ASSERT_TRUE(eventually([&] { return this->cb->sequence_number() != before; }));
  std::atomic<int> changes{0};
  auto loop = std::async(std::launch::async, [&] { return this->cb->run_change_loop([&] { ++changes; }); });
  EXPECT_TRUE(eventually([&] { return changes.load() > 0; }, 20s));
  this->cb->stop();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(loop.get());
}

REGISTER_TYPED_TEST_SUITE_P(ClipboardContract, EachFormatRoundTrips, ASetOffersItsFormatsAndNothingElse,
                            SequenceNumberChangesWithEverySet, DataOverTheCapIsRefused,
                            TheChangeLoopReportsChangesOnItsThreadUntilStopped,
                            ACopyBeforeTheLoopListensIsToldWhenItStarts);

}  // namespace vorrel::platform::contract
