#pragma once
// What every Tray backend must do alike, run against the fake (unit) and the Ayatana
// indicator on a private session bus with a tray host of the tests (x11). The tray is
// driven from a thread of its own, as the program does. A backend type is made once per
// test and gives:
//   static const char* unavailable();
//   std::unique_ptr<Tray> make();
//   std::vector<std::string> menu_texts();   // as shown, "" for a separator; empty before
//   void choose(size_t index);               // a user picks the index-th entry
//   std::optional<TrayIcon> shown_icon();
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.h"
#include "support/eventually.h"

namespace vorrel::platform::contract {

// The thread that owns a tray: it waits in the tray's events and runs the calls queued
// by others, waking the tray for each.
class TrayThread {
 public:
  explicit TrayThread(std::unique_ptr<Tray> tray) : tray_(std::move(tray)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::deque<std::function<void()>> jobs;
        {
          std::lock_guard lk(mu_);
          jobs.swap(jobs_);
        }
        for (auto& j : jobs) j();
        tray_->wait(std::nullopt);
      }
      std::lock_guard lk(mu_);
      tray_.reset();
    });
  }
  ~TrayThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      if (tray_) tray_->wake();
    }
    thread_.join();
  }
  // Runs `f` with the tray on its thread and waits for its result.
  template <class F>
  auto call(F f) {
    std::promise<decltype(f(*tray_))> p;
    auto fut = p.get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.push_back([&] { p.set_value(f(*tray_)); });
      tray_->wake();
    }
    return fut.get();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::unique_ptr<Tray> tray_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A square picture of one colour.
inline TrayIcon solid_icon(uint32_t side, uint8_t r, uint8_t g, uint8_t b) {
  TrayIcon icon{side, side, {}};
  for (uint32_t i = 0; i < side * side; ++i) icon.rgba.insert(icon.rgba.end(), {r, g, b, 255});
  return icon;
}

template <class Backend>
class TrayContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    backend = std::make_unique<Backend>();
    tray = std::make_unique<TrayThread>(backend->make());
  }
  void TearDown() override { tray.reset(); }

  Result<void> create(const TrayIcon& icon) {
    return tray->call([&](Tray& t) {
      return t.create(icon, "Vorrel 托盘", menu, [this](const std::string& id) {
        std::lock_guard lk(mu);
        chosen.push_back(id);
        on_tray_thread = on_tray_thread && std::this_thread::get_id() == tray->id();
      });
    });
  }
  std::vector<std::string> chosen_ids() {
    std::lock_guard lk(mu);
    return chosen;
  }

  const std::vector<TrayMenuItem> menu{{"t.show", "显示窗口"}, {"t.pause", "暂停"}, {"", ""}, {"t.quit", "退出"}};
  const TrayIcon blue = solid_icon(32, 20, 90, 200), grey = solid_icon(32, 128, 128, 128);
  std::unique_ptr<Backend> backend;
  std::unique_ptr<TrayThread> tray;
  std::mutex mu;
  std::vector<std::string> chosen;
  bool on_tray_thread = true;
};

TYPED_TEST_SUITE_P(TrayContract);

TYPED_TEST_P(TrayContract, TheMenuIsShownAndChoicesReachTheHandlerOnTheTraysThread) {
  ASSERT_TRUE(this->create(this->blue));
  const std::vector<std::string> texts{"显示窗口", "暂停", "", "退出"};
  EXPECT_TRUE(eventually([&] { return this->backend->menu_texts() == texts; }))
      << testing::PrintToString(this->backend->menu_texts());
  EXPECT_TRUE(eventually([&] { return this->backend->shown_icon() == this->blue; }));

  this->backend->choose(3);
  this->backend->choose(0);
  EXPECT_TRUE(eventually([&] { return this->chosen_ids().size() == 2; }));
  EXPECT_EQ(this->chosen_ids(), (std::vector<std::string>{"t.quit", "t.show"}));
  std::lock_guard lk(this->mu);
  EXPECT_TRUE(this->on_tray_thread);
}

TYPED_TEST_P(TrayContract, ChangesAreShownAndWhatCannotBeShownIsRefused) {
  auto set_icon = [&](const TrayIcon& icon) { return this->tray->call([&](Tray& t) { return t.set_icon(icon); }); };
  auto set_text = [&](const std::string& id, const std::string& text) {
    return this->tray->call([&](Tray& t) { return t.set_menu_text(id, text); });
  };
  EXPECT_EQ(set_icon(this->blue).error().message, "托盘图标未创建");
  const TrayIcon torn{32, 32, {1, 2, 3}};
  EXPECT_EQ(this->create(torn).error().message, "托盘图标的像素数据不完整");

  ASSERT_TRUE(this->create(this->blue));
  EXPECT_EQ(this->create(this->blue).error().message, "托盘图标已创建");

  ASSERT_TRUE(set_text("t.pause", "恢复"));
  EXPECT_TRUE(eventually([&] {
    auto texts = this->backend->menu_texts();
    return texts.size() == 4 && texts[1] == "恢复";
  }));
  EXPECT_EQ(set_text("t.none", "x").error().message, "没有这个菜单项: t.none");

  // The busy animation cycles through pictures seen before.
  ASSERT_TRUE(set_icon(this->grey));
  EXPECT_TRUE(eventually([&] { return this->backend->shown_icon() == this->grey; }));
  ASSERT_TRUE(set_icon(this->blue));
  EXPECT_TRUE(eventually([&] { return this->backend->shown_icon() == this->blue; }));
  EXPECT_EQ(set_icon(torn).error().message, "托盘图标的像素数据不完整");
  EXPECT_EQ(this->backend->shown_icon(), this->blue);
}

// The owner sleeps in wait(); a wake made before it is kept, and a limit ends it. The
// bounds are far above what either takes: only a lost wake could reach them.
TYPED_TEST_P(TrayContract, AWakeIsKeptUntilTheNextWaitAndALimitEndsIt) {
  ASSERT_TRUE(this->create(this->blue));
  auto took = [&](bool woken, std::chrono::milliseconds limit) {
    return this->tray->call([&](Tray& t) {
      auto t0 = std::chrono::steady_clock::now();
      if (woken) t.wake();
      t.wait(limit);
      return std::chrono::steady_clock::now() - t0;
    });
  };
  EXPECT_LT(took(true, std::chrono::milliseconds(60'000)), std::chrono::seconds(30));
  EXPECT_LT(took(false, std::chrono::milliseconds(1)), std::chrono::seconds(30));
}

REGISTER_TYPED_TEST_SUITE_P(TrayContract, TheMenuIsShownAndChoicesReachTheHandlerOnTheTraysThread,
                            ChangesAreShownAndWhatCannotBeShownIsRefused, AWakeIsKeptUntilTheNextWaitAndALimitEndsIt);

}  // namespace vorrel::platform::contract
