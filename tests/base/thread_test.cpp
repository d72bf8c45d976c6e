// Threads carry their names, a body that throws is logged, never fatal, and the work
// threads stop and are joined at the quit.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/thread_names.h"
#include "support/eventually.h"

namespace vorrel {
namespace {

using namespace std::chrono_literals;
using platform::contract::eventually;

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
  // The lines logged so far.
  std::vector<std::string> rx_log() { return rx.drain(); }
  Receiver<std::string> rx;
};

TEST_F(ThreadLog, NamesAreSetAndCutToWhatTheSystemKeeps) {
  platform::install_thread_names();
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
  ASSERT_TRUE(spawn_worker("thrower", [] { throw std::runtime_error("boom"); }));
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

// ---------------------------------------------------------------------------------
// The work threads the quit stops

// Each body waits on its token in one of the ways the program's workers do.
// How many threads of the process go by one of these names.
size_t threads_named(const std::vector<std::string>& names) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }
  return n;
}

TEST_F(ThreadLog, AStopEndsEveryWaitAndJoinsEveryThread) {
  platform::install_thread_names();
  std::atomic<int> ended{0};
  {
    WorkThreads set;
    auto [tx, values] = make_channel<int>();
    auto shared_rx = std::make_shared<Receiver<int>>(std::move(values));
    ASSERT_TRUE(set.spawn("sleeper", [&](std::stop_token stop) {
      EXPECT_FALSE(sleep_unless_stopped(1h, stop));
      ++ended;
    }));
    ASSERT_TRUE(set.spawn("receiver", [&, shared_rx](std::stop_token stop) {
      EXPECT_EQ(shared_rx->recv(stop), std::nullopt);
      ++ended;
    }));
    // A body deep inside a job sees the set's stop through its thread.
    ASSERT_TRUE(set.spawn("deep", [&] {
      EXPECT_FALSE(sleep_unless_stopped(1h, this_thread_stop_token()));
      ++ended;
    }));
    EXPECT_EQ(set.running(), 3u);
    EXPECT_TRUE(eventually([] { return threads_named({"sleeper", "receiver", "deep"}) == 3; }));
    EXPECT_EQ(set.stop_and_join(10s), std::vector<std::string>{});
    // Joined: every body has run to its end, and the set holds nothing.
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(set.running(), 0u);
    EXPECT_EQ(rx_log(), std::vector<std::string>{});
    tx.send(1);
  }
  // A joined thread leaves the task list a moment after its join.
  EXPECT_TRUE(eventually([] { return threads_named({"sleeper", "receiver", "deep"}) == 0; }, 5s));
  // Outside every set a thread's token never stops.
  EXPECT_FALSE(this_thread_stop_token().stop_possible());
}

TEST_F(ThreadLog, AThreadThatDoesNotStopIsNamedLoggedAndLeftRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stubborn_ended{false};
  {
    WorkThreads set;
    ASSERT_TRUE(set.spawn("obedient", [](std::stop_token stop) { sleep_unless_stopped(1h, stop); }));
    ASSERT_TRUE(set.spawn("stubborn", [released, &stubborn_ended] {
      released.wait();
      stubborn_ended = true;
    }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(set.stop_and_join(200ms), std::vector<std::string>{"stubborn"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the wait is bounded";
    EXPECT_EQ(rx_log(), std::vector<std::string>{"线程 stubborn 在退出时未结束"});
    // A stopped set starts nothing more, and a second stop finds nothing to wait for.
    auto late = set.spawn("late", [] {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().full_text(), "无法启动线程 late: 程序正在退出");
    EXPECT_EQ(set.stop_and_join(10s), std::vector<std::string>{});
  }
  // The thread outlives its set and still ends cleanly.
  release.set_value();
  EXPECT_TRUE(eventually([&] { return stubborn_ended.load(); }));
}

TEST_F(ThreadLog, EndedThreadsAreJoinedAsOthersStartAndThrowingOnesCountAsEnded) {
  WorkThreads set;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(set.spawn("short", [&ran] { ran.set_value(); }));
    ran.get_future().wait();
  }
  ASSERT_TRUE(set.spawn("thrower", [] { throw std::runtime_error("boom"); }));
  EXPECT_EQ(rx.recv_for(10s), "线程 thrower 因异常结束: boom");
  EXPECT_TRUE(eventually([&] { return set.running() == 0; }));
  EXPECT_EQ(set.stop_and_join(10s), std::vector<std::string>{});
}

// What this_thread_stop_token() gives, checked from inside a thread: none on a plain
// thread, the set's on a work thread, and within each ThreadStopAlso the innermost
// stop, the outer one again once it goes. True when every check held.
bool thread_token_follows_the_innermost_stop(bool work_thread) {
  bool ok = this_thread_stop_token().stop_possible() == work_thread;
  std::stop_source outer, inner;
  {
    ThreadStopAlso a(outer.get_token());
    const std::stop_token at_a = this_thread_stop_token();
    {
      ThreadStopAlso b(inner.get_token());
      inner.request_stop();
      ok = ok && this_thread_stop_token().stop_requested() && !at_a.stop_requested();
    }
    ok = ok && this_thread_stop_token().stop_possible() && !this_thread_stop_token().stop_requested();
    outer.request_stop();
    ok = ok && this_thread_stop_token().stop_requested();
  }
  return ok && this_thread_stop_token().stop_possible() == work_thread && !this_thread_stop_token().stop_requested();
}

// Hundreds of threads of both kinds ask for their token and end: what a thread keeps
// for it is gone with the thread and never torn down after the thread's own storage
// (which corrupted the heap at thread ends under Windows).
TEST(ThreadStopToken, FollowsTheInnermostStopOnEveryThreadAndEachEndsCleanly) {
  constexpr int ROUNDS = 8, PER_ROUND = 32;
  std::atomic<int> right{0};
  WorkThreads set;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<Thread> plain;
    for (int i = 0; i < PER_ROUND; ++i) {
      auto t = spawn_thread("plain", [&] { right += thread_token_follows_the_innermost_stop(false); });
      ASSERT_TRUE(t);
      plain.push_back(std::move(*t));
      ASSERT_TRUE(set.spawn("work", [&] { right += thread_token_follows_the_innermost_stop(true); }));
    }
    plain.clear();  // joined
    ASSERT_TRUE(eventually([&] { return set.running() == 0; }));
  }
  EXPECT_EQ(right.load(), 2 * ROUNDS * PER_ROUND);
  EXPECT_TRUE(thread_token_follows_the_innermost_stop(false));  // and on this thread
}

// The stop of an agent's turn: what the turn waits on takes the token; the next turn
// starts with a fresh one.
TEST(CancelFlag, SetWakesTheTokenTakenAndClearGivesAFreshOne) {
  CancelFlag flag;
  EXPECT_FALSE(flag.is_set());
  flag.clear();  // nothing to clear
  std::stop_token turn = flag.token();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_FALSE(sleep_unless_stopped(1h, turn));
    woke = true;
  });
  flag.set();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(flag.is_set());
  flag.set();  // again: no change
  flag.clear();
  EXPECT_FALSE(flag.is_set());
  EXPECT_FALSE(flag.token().stop_requested());
  EXPECT_TRUE(turn.stop_requested()) << "a token taken before the clear stays stopped";
  EXPECT_TRUE(sleep_unless_stopped(1ms, flag.token()));
}

}  // namespace
}  // namespace vorrel
