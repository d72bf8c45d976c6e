// Failures the user must learn of: a desktop notification at once, held for the
// window's toast until it runs, never waiting on the notification service.
#include "app/shell/startup_notices.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/threads/notify.h"
#include "app_view_fixture.h"
#include "base/hash.h"
#include "clip/capture.h"
#include "config/debug_log.h"
#include "platform/fake/notify_fake.h"
#include "support/eventually.h"

using namespace vorrel;
namespace fs = std::filesystem;

namespace {

struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

struct Fixture : test::AppViewFixture {
  std::shared_ptr<CountingGui> repaints;
  explicit Fixture(std::shared_ptr<CountingGui> g = std::make_shared<CountingGui>())
      : AppViewFixture(g), repaints(std::move(g)) {}

  // The toast's window as this frame drew it, with its text.
  bool toast_drawn() const {
    ImGuiWindow* w = ImGui::FindWindowByName("toast");
    return w && w->Active && w->DrawList->VtxBuffer.Size > 0;
  }
};

// Waits (bounded) for the sender thread to have shown `count` notifications.
bool notified(platform::fake::FakeNotify& notify, size_t count) {
  return test::eventually([&] { return notify.shown().size() >= count; }, std::chrono::seconds(10));
}

}  // namespace

// Reported before the window runs (the settings read at start-up): on the desktop at
// once, and the window's toast from its first frame; once it runs, both at once.
TEST(FailureNotices, HeldForTheWindowThenShownInItAndOnTheDesktop) {
  platform::fake::FakeNotify notify;
  FailureNotices notices(&notify);
  notices.report("设置已恢复默认", "config 解析失败，使用默认配置: <b>&x");
  ASSERT_TRUE(notified(notify, 1));
  EXPECT_EQ(notify.shown()[0], std::make_pair(std::string("设置已恢复默认"),
                                              std::string("config 解析失败，使用默认配置: &lt;b&gt;&amp;x")))
      << "plain text is escaped for the notification's markup";

  Fixture f;
  f.frame();
  EXPECT_FALSE(f.toast_drawn());
  notices.attach_window(f.app->ui_tx, f.repaints);
  EXPECT_GE(f.repaints->repaints.load(), 1);
  f.frame();
  EXPECT_EQ(f.app->toast_text, "config 解析失败，使用默认配置: <b>&x");
  EXPECT_TRUE(f.toast_drawn());

  const int before = f.repaints->repaints.load();
  notices.report("剪贴板内容未能保存", "剪贴板内容未能保存: 磁盘已满");
  EXPECT_GT(f.repaints->repaints.load(), before);
  f.frame();
  EXPECT_EQ(f.app->toast_text, "剪贴板内容未能保存: 磁盘已满");
  EXPECT_TRUE(f.toast_drawn());
  ASSERT_TRUE(notified(notify, 2));
  EXPECT_EQ(notify.shown()[1].second, "剪贴板内容未能保存: 磁盘已满");
}

// A store fails with the db lock held: the report returns while the notification
// service has not answered, and every notification still goes out, in order, before
// the notices are gone.
TEST(FailureNotices, AReportNeverWaitsOnTheService) {
  struct HeldNotify : platform::Notify {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> bodies;
    void show_toast(const std::string&, const std::string& body) override {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
      bodies.push_back(body);
    }
  } held;
  {
    FailureNotices notices(&held);
    for (const char* t : {"一", "二", "三"}) notices.report("标题", t);
    {
      std::lock_guard lk(held.mu);
      EXPECT_TRUE(held.bodies.empty());
      held.open = true;
    }
    held.cv.notify_all();
  }
  EXPECT_EQ(held.bodies, (std::vector<std::string>{"一", "二", "三"}));
}

// Without a notification service the window still tells.
TEST(FailureNotices, WithoutADesktopServiceOnlyTheToast) {
  FailureNotices notices(nullptr);
  Fixture f;
  notices.attach_window(f.app->ui_tx, f.repaints);
  notices.report("设置已恢复默认", "config 读取失败，使用默认配置: 无法读取 x");
  f.frame();
  EXPECT_EQ(f.app->toast_text, "config 读取失败，使用默认配置: 无法读取 x");
}

// A capture lost for an unwritable folder or a failed insert reaches the user through
// the program's reporter, with the log line's text, while the window runs.
TEST(FailureNotices, AFailedStoreReachesTheToastAndTheDesktop) {
  platform::fake::FakeNotify notify;
  FailureNotices notices(&notify);
  Fixture f;
  notices.attach_window(f.app->ui_tx, f.repaints);
  set_failure_reporter([&](const std::string& title, const std::string& text) { notices.report(title, text); });
  struct Case {
    const char* name;
    std::function<void()> spoil;
    ClipContent clip;
    const char* text_start;
  } cases[] = {
      {"picture folder is a file",
       [&] {
         fs::remove_all(f.data.path() / "images");
         test::write_all(f.data.path() / "images", "a file where the folder should be");
       },
       ClipImage{"PNG", "thumb", sha256_hex("PNG")}, "剪贴板内容未能保存: 无法写入 "},
      {"insert fails",
       [&] {
         f.shared->db.with([](Db& db) { sqlite3_exec(db.handle(), "DROP TABLE items", nullptr, nullptr, nullptr); });
       },
       ClipText{"x", sha256_hex("x")}, "剪贴板内容未能保存: "},
  };
  size_t n = 0;
  for (auto& c : cases) {
    c.spoil();
    EXPECT_FALSE(store_clip({f.shared->db, f.shared->max_items, f.shared->history_changed}, c.clip)) << c.name;
    f.frame();
    EXPECT_TRUE(f.app->toast_text.starts_with(c.text_start)) << c.name << ": " << f.app->toast_text;
    EXPECT_TRUE(f.toast_drawn()) << c.name;
    ASSERT_TRUE(notified(notify, ++n)) << c.name;
    EXPECT_EQ(notify.shown()[n - 1].first, "剪贴板内容未能保存") << c.name;
    EXPECT_EQ(notify.shown()[n - 1].second, xml_escape(f.app->toast_text)) << c.name;
    EXPECT_NE(test::read_all(f.data.path() / "debug.log").find(f.app->toast_text), std::string::npos) << c.name;
  }
  set_failure_reporter({});
}
