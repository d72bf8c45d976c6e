// Threads carry their names, and a body that throws is logged, never fatal.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread.h"

namespace vorrel {
namespace {

using namespace std::chrono_literals;

std::string own_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

struct ThreadLog : testing::Test {
  void SetUp() override {
    auto [t, r] = make_channel<std::string>();
    rx = std::move(r);
    set_error_log([tx = std::move(t)](std::string_view s) { tx.send(std::string(s)); });
  }
  void TearDown() override { set_error_log({}); }
  Receiver<std::string> rx;
};

TEST_F(ThreadLog, NamesAreSetAndCutToWhatTheSystemKeeps) {
  struct Case {
    std::string given, seen;
  };
  for (const Case& c :
       std::vector<Case>{{"clip_listener", "clip_listener"}, {"click_outside_watcher", "click_outside_w"}}) {
    std::promise<std::string> seen;
    auto t = spawn_thread(c.given, [&] { seen.set_value(own_name()); });
    ASSERT_TRUE(t);
    EXPECT_EQ(seen.get_future().get(), c.seen);
  }
}

TEST_F(ThreadLog, WhatEscapesABodyIsLoggedWithTheThreadsName) {
  ASSERT_TRUE(spawn_detached("thrower", [] { throw std::runtime_error("boom"); }));
  EXPECT_EQ(rx.recv_for(10s), "线程 thrower 因异常结束: boom");
  {
    auto t = spawn_thread("odd_thrower", [] { throw 42; });
    ASSERT_TRUE(t);
  }
  EXPECT_EQ(rx.recv_for(10s), "线程 odd_thrower 因未知异常结束");
}

TEST_F(ThreadLog, ADroppedErrorIsLoggedWithWhatWasBeingDone) {
  log_if_failed("保存配置", Result<void>{});
  log_if_failed("保存配置", Result<int>(fail(Error::with_cause("写入失败", "磁盘已满"))));
  EXPECT_EQ(rx.try_recv(), "保存配置: 写入失败: 磁盘已满");
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // a success leaves no line
}

TEST_F(ThreadLog, AHandleJoinsWhenItGoes) {
  std::atomic<bool> done{false};
  {
    auto t = spawn_thread("joined", [&] {
      std::this_thread::sleep_for(20ms);
      done = true;
    });
    ASSERT_TRUE(t);
    Thread moved = std::move(*t);
    EXPECT_TRUE(moved.joinable());
  }
  EXPECT_TRUE(done.load()) << "the body ran to its end before the handle went";
}

}  // namespace
}  // namespace vorrel
