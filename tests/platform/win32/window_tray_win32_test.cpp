// The Windows desktop services' own behaviour beyond the contracts, under Wine.
#include <windows.h>
#include <imm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/win32/desktop_contracts_win32.h"

namespace vorrel::platform::win32 {
namespace {

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(Win32NotifyText, MarkupBecomesThePlainTextTheSystemShows) {
  struct Case {
    std::string markup, plain;
  };
  const Case cases[] = {
      {"<b>总结</b> 已完成 &amp; 已复制", "总结 已完成 & 已复制"},
      {"a &lt;tag&gt; &quot;q&quot; &apos;s&apos;", "a <tag> \"q\" 's'"},
      {"&#20013;&#x6587; &#x1F600;", "中文 😀"},
      // What is no entity or no tag stays as written.
      {"AT&T & co; 1 < 2", "AT&T & co; 1 < 2"},
      {"&amp;lt;", "&lt;"},
      // Characters XML cannot carry, written or as entities, become spaces.
      {"a\x01"
       "b&#1;c\td\ne",
       "a b c\td\ne"},
      {"&#0;&#xD800;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(markup_to_plain(c.markup), c.plain);
  }
}

TEST(Win32NotifyText, TheToastDocumentCarriesTitleAndBodyEscaped) {
  EXPECT_EQ(
      narrow(toast_xml("AI 任务「<x> & \"y\"」完成", "a < b & 'c'")),
      "<toast><visual><binding template=\"ToastGeneric\"><text>AI 任务「&lt;x&gt; &amp; &quot;y&quot;」完成</text>"
      "<text>a &lt; b &amp; 'c'</text></binding></visual></toast>");
  EXPECT_EQ(narrow(toast_xml("", "")),
            "<toast><visual><binding template=\"ToastGeneric\"><text></text><text></text></binding></visual></toast>");
  // A title is plain text: what looks like markup in it is shown as written.
  EXPECT_NE(narrow(toast_xml("a<b>\x02", "")).find("<text>a&lt;b&gt; </text>"), std::string::npos);
}

TEST(Win32NotifyText, FixedFieldsAreFilledWithoutSplittingACharacter) {
  EXPECT_EQ(fit_units(L"abc", 5), L"abc");
  EXPECT_EQ(fit_units(L"abcdef", 3), L"abc");
  // U+1F600 is two units: cut before it, never between them.
  EXPECT_EQ(fit_units(L"ab\U0001F600", 3), L"ab");
  EXPECT_EQ(fit_units(L"ab\U0001F600", 4), L"ab\U0001F600");
}

// Without a tray icon a notification that has no toast goes nowhere: the failure
// reaches the log with its reason, never the caller.
TEST(Win32Notify, WithoutToastsOrATrayIconTheFailureIsLogged) {
  std::vector<std::string> errors;
  int delivered = 0;
  Win32Notify::Options o;
  o.toasts = false;
  o.on_delivered = [&](const std::string&, const std::string&, NotifyRoute) { ++delivered; };
  Win32Notify n(
      std::make_shared<BalloonTarget>(), [&](const std::string& e) { errors.push_back(e); }, o);
  n.show_toast("标题", "正文");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("系统通知发送失败: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("托盘图标未创建"), std::string::npos) << errors[0];
  EXPECT_EQ(delivered, 0);
}

// Wine registers no toast classes: every notification goes to the balloon, the same
// way each time, and the first failure is not repeated as a log line per toast.
TEST(Win32Notify, WhereToastsAreMissingTheBalloonTakesEachNotification) {
  if (!under_wine()) GTEST_SKIP() << "Windows has toasts; the balloon is Wine's route";
  contract::Win32NotifyBackend backend;
  auto n = backend.make();
  n->show_toast("自动任务已触发", "规则「a」→ 任务「b」");
  n->show_toast("", "");
  ASSERT_EQ(backend.shown().size(), 2u);
  EXPECT_EQ(backend.routes, (std::vector<NotifyRoute>{NotifyRoute::Balloon, NotifyRoute::Balloon}));
  EXPECT_TRUE(backend.errors().empty());
}

TEST(Win32Tray, AnIconRoundTripsThroughTheSystemsBitmaps) {
  TrayIcon icon{3, 2, {}};
  for (uint8_t i = 0; i < 6; ++i) icon.rgba.insert(icon.rgba.end(), {uint8_t(i * 40), uint8_t(255 - i), 7, 255});
  HICON h = icon_from_rgba(icon);
  ASSERT_TRUE(h);
  EXPECT_EQ(rgba_from_icon(h), icon);
  DestroyIcon(h);
  EXPECT_FALSE(icon_from_rgba(TrayIcon{2, 2, {1, 2, 3}}));
  EXPECT_FALSE(icon_from_rgba(TrayIcon{0, 0, {}}));
}

TEST(Win32ShellLink, ALinkIsEncodedOnlyWhereACommandLineWouldSplitOrReadIt) {
  struct Case {
    std::string given, handed;
  };
  const Case cases[] = {
      {"https://www.bing.com/search?q=a b", "https://www.bing.com/search?q=a%20b"},
      {"https://x.cn/?q=\"x\"&y=中文", "https://x.cn/?q=%22x%22&y=中文"},
      {"https://x.cn/a\tb", "https://x.cn/a%09b"},
      {"mailto:a@b.cn", "mailto:a@b.cn"},
      // Paths are not links: a drive letter is no scheme.
      {"C:\\a dir\\b \"c\".txt", "C:\\a dir\\b \"c\".txt"},
      {"relative file.txt", "relative file.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(narrow(link_for_shell(c.given)), c.handed);
  }
}

TEST(Win32Shell, RevealSelectsAFileThatIsThereElseOpensItsFolder) {
  contract::Win32ShellBackend backend;
  auto shell = backend.make();
  test::TempDir dir;
  const auto file = dir.path() / "a dir" / "it's 中.txt";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  ASSERT_TRUE(shell->reveal(file));
  ASSERT_TRUE(test::eventually([&] { return backend.calls().size() == 1; }));
  auto want = std::filesystem::absolute(file);
  want.make_preferred();
  EXPECT_EQ(backend.calls()[0], "/select," + want.string());

  ASSERT_TRUE(shell->reveal(file.parent_path() / "gone.txt"));
  ASSERT_TRUE(test::eventually([&] { return backend.calls().size() == 2; }));
  EXPECT_EQ(backend.calls()[1], want.parent_path().string());
}

TEST(Win32Shell, WhatCannotBeOpenedIsAnErrorNamingIt) {
  Win32Shell shell;
  test::TempDir dir;
  const auto missing = (dir.path() / "no such file.txt").string();
  auto r = shell.open(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无法打开: " + missing);
}

}  // namespace
}  // namespace vorrel::platform::win32

namespace vorrel::platform::win32 {
namespace {

// The screen's colour at a point, as 0x00RRGGBB.
uint32_t screen_pixel(int x, int y) {
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return (uint32_t{GetRValue(c)} << 16) | (uint32_t{GetGValue(c)} << 8) | GetBValue(c);
}

class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui.window);
    w = ui.window.get();
  }
  // Shows the window at (100, 80), 300 x 240, without taking the focus.
  void show() {
    w->set_rect(Rect{100, 80, 400, 320});
    w->set_visible(true, true);
    ASSERT_TRUE(test::eventually([&] {
      auto r = w->rect();
      return IsWindowVisible(w->hwnd()) && r && r->left == 100 && r->right == 400;
    }));
  }
  contract::GlfwUiThread ui;
  Win32Window* w = nullptr;
};

// glfwTerminate frees the controller libraries it loaded, and Wine's XInput has a thread
// still waiting in its library, which crashes the process when it next wakes.
TEST(Win32WindowToolkit, TheControllerLibrariesOutliveTheToolkit) {
  std::vector<const wchar_t*> loaded;
  {
    contract::GlfwUiThread ui;
    ASSERT_TRUE(ui.window);
    for (const wchar_t* name : CONTROLLER_LIBRARIES) {
      if (GetModuleHandleW(name)) loaded.push_back(name);
    }
  }
  ASSERT_FALSE(loaded.empty()) << "the toolkit loaded no controller library";
  for (const wchar_t* name : loaded) {
    EXPECT_NE(GetModuleHandleW(name), nullptr) << narrow(name) << " was freed after glfwTerminate";
  }
}

// Four quadrants of colour; what the screen shows at each quadrant's middle.
TEST_F(Win32WindowTest, AFrameReachesTheScreenAndComesBackAfterTheWindowWasHidden) {
  show();
  std::vector<uint32_t> frame(300 * 240);
  const uint32_t colours[4] = {0xd03020, 0x20a040, 0x2050e0, 0xf0f0f0};
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 300; ++x) frame[static_cast<size_t>(y * 300 + x)] = colours[(y >= 120) * 2 + (x >= 150)];
  }
  ui.call([&] { w->present(frame.data(), 300, 240); });
  auto shows_frame = [&] {
    return screen_pixel(175, 140) == colours[0] && screen_pixel(325, 140) == colours[1] &&
           screen_pixel(175, 260) == colours[2] && screen_pixel(325, 260) == colours[3];
  };
  EXPECT_TRUE(test::eventually(shows_frame)) << std::hex << screen_pixel(175, 140);

  // Hidden and shown again, the window's contents are gone: it puts the kept frame.
  w->set_visible(false, true);
  ASSERT_TRUE(test::eventually([&] { return !IsWindowVisible(w->hwnd()); }));
  w->set_visible(true, true);
  EXPECT_TRUE(test::eventually(shows_frame)) << std::hex << screen_pixel(175, 140);
  EXPECT_EQ(w->frames(), 1u);
}

TEST_F(Win32WindowTest, AFrameThatCannotBeDrawnIsLoggedOnceAndSkipped) {
  show();
  ui.call([&] {
    w->present(nullptr, 300, 240);
    w->present(nullptr, 300, 240);
    const uint32_t one = 0;
    w->present(&one, 0, 240);
  });
  EXPECT_EQ(w->frames(), 0u);
  EXPECT_EQ(ui.log(), (std::vector<std::string>{"画面未显示: 没有像素", "画面未显示: 画面尺寸无效"}));
}

// Shown without a taskbar entry, above the others; while it must not take the focus,
// neither showing it nor a click activates it.
TEST_F(Win32WindowTest, TheWindowHasTheShellsStylesAndTakesNoFocusWhileSoSet) {
  show();
  const LONG_PTR ex = GetWindowLongPtrW(w->hwnd(), GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_FALSE(ex & WS_EX_APPWINDOW);
  // Other test programs' windows may come and go meanwhile: only ours is known.
  EXPECT_NE(GetForegroundWindow(), w->hwnd());

  w->set_accepts_focus(false, false);
  EXPECT_TRUE(GetWindowLongPtrW(w->hwnd(), GWL_EXSTYLE) & WS_EX_NOACTIVATE);
  EXPECT_EQ(SendMessageW(w->hwnd(), WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(w->hwnd()), 0), MA_NOACTIVATE);

  w->set_accepts_focus(true, false);
  EXPECT_FALSE(GetWindowLongPtrW(w->hwnd(), GWL_EXSTYLE) & WS_EX_NOACTIVATE);
  EXPECT_NE(SendMessageW(w->hwnd(), WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(w->hwnd()), 0), MA_NOACTIVATE);
}

TEST_F(Win32WindowTest, TheWorkAreaIsTheMonitorsAndTheScaleTheSystemsDpi) {
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  auto area = w->primary_work_area();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->left, work.left);
  EXPECT_EQ(area->right, work.right);
  EXPECT_EQ(area->bottom, work.bottom);
  HDC screen = GetDC(nullptr);
  const float dpi = static_cast<float>(GetDeviceCaps(screen, LOGPIXELSX));
  ReleaseDC(nullptr, screen);
  EXPECT_FLOAT_EQ(w->content_scale(), dpi / 96.0f);
}

// Another thread shows and moves the window while the window's thread waits for a
// lock that thread holds (the hotkey thread shows the
// window under the shell's visibility lock, which the frame takes): no call waits for
// the window's thread, and each is carried out once that thread runs again.
TEST_F(Win32WindowTest, CallsFromAnotherThreadNeverWaitForTheWindowsThread) {
  show();
  w->set_visible(false, true);
  ASSERT_TRUE(test::eventually([&] { return !IsWindowVisible(w->hwnd()); }));
  std::mutex shell_lock;
  std::unique_lock held(shell_lock);
  std::atomic<bool> ui_waiting{false};
  ui.post([&] {
    ui_waiting = true;
    std::lock_guard wait_for_caller(shell_lock);
  });
  ASSERT_TRUE(test::eventually([&] { return ui_waiting.load(); }));
  auto calls = std::async(std::launch::async, [&] {
    w->set_visible(true, true);
    w->move_to(Point{130, 90});
  });
  EXPECT_EQ(calls.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a call waited for the window's busy thread";
  EXPECT_TRUE(w->is_visible()) << "a show not yet carried out counts";
  held.unlock();
  calls.wait();
  EXPECT_TRUE(test::eventually([&] {
    auto r = w->rect();
    return IsWindowVisible(w->hwnd()) && r && r->left == 130 &&
           (GetWindowLongPtrW(w->hwnd(), GWL_EXSTYLE) & WS_EX_TOPMOST);
  }));
}

// A window whose input context was taken gets the default one back, asked from the
// UI thread or any other (the system carries it out only on the window's own thread).
TEST_F(Win32WindowTest, TheDefaultInputMethodContextComesBack) {
  auto context_of = [&] {
    bool has = false;
    ui.call([&] {
      HIMC c = ImmGetContext(w->hwnd());
      has = c != nullptr;
      if (c) ImmReleaseContext(w->hwnd(), c);
    });
    return has;
  };
  auto take_context = [&] { ui.call([&] { ImmAssociateContext(w->hwnd(), nullptr); }); };
  show();
  ASSERT_TRUE(context_of()) << "a new window has the default context";
  take_context();
  ASSERT_FALSE(context_of());
  ui.call([&] { w->use_default_input_method(); });
  EXPECT_TRUE(context_of()) << "asked on the window's thread";
  take_context();
  ASSERT_FALSE(context_of());
  w->use_default_input_method();
  EXPECT_TRUE(test::eventually(context_of)) << "asked from another thread";
}

}  // namespace
}  // namespace vorrel::platform::win32
