#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "support/eventually.h"

using namespace vorrel;

TEST(Channel, DeliversInOrderFromManyProducers) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  { auto drop = std::move(tx); }
  for (auto& t : producers) t.join();
  std::vector<int> last(4, -1);
  int n = 0;
  while (auto v = rx.recv()) {
    int p = *v / 1000;
    EXPECT_GT(*v, last[p]);  // each producer's values stay in order
    last[p] = *v;
    ++n;
  }
  EXPECT_EQ(n, 4000);
}

TEST(Channel, ReceiverSeesEndWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  tx.send(1);
  { auto a = std::move(tx); }
  EXPECT_FALSE(rx.senders_gone());
  { auto b = std::move(tx2); }
  EXPECT_EQ(rx.recv(), 1);  // queued values survive the senders
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), std::nullopt);
}

TEST(Channel, SendAfterReceiverGoneIsDroppedNotBlocked) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, TryRecvDrainAndTimeout) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.drain(), (std::vector<int>{1, 2}));
  std::thread later([tx = tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.send(7);
  });
  EXPECT_EQ(rx.recv(), 7);  // blocks until the value arrives
  later.join();
}

// A worker's wait for its next command ends at the program's stop, and what was
// queued for it is not acted on.
TEST(Channel, ARecvWithAStopEndsAtTheStopEvenWithValuesQueued) {
  auto [tx, rx] = make_channel<int>();
  std::stop_source stop;
  std::thread later([&, s = stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.request_stop();  // wakes the blocked receive
  });
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
  later.join();
  tx.send(1);
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
  EXPECT_EQ(rx.try_recv(), 1) << "the value stays queued";

  std::stop_source idle;
  tx.send(2);
  EXPECT_EQ(rx.recv(idle.get_token()), 2);
  tx = Sender<int>();
  EXPECT_EQ(rx.recv(idle.get_token()), std::nullopt) << "the end is seen as without a stop";
}

// A stop that comes while the receiver waits always ends the wait. The receiver,
// woken, removes its stop callback while the stopping thread may still be running it:
// the removal then waits for the callback to finish, a wait whose wake-up must never
// be lost. Many rounds, so that each order of the two threads comes up.
TEST(Channel, AStopEndsAWaitingRecvEveryTime) {
  constexpr int ROUNDS = 1000;
  for (int round = 0; round < ROUNDS; ++round) {
    auto [tx, rx] = make_channel<int>();
    std::stop_source stop;
    std::atomic<bool> waiting{false};
    std::thread receiver([&, rx = std::move(rx)]() mutable {
      waiting = true;
      EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
    });
    while (!waiting) std::this_thread::yield();
    stop.request_stop();
    receiver.join();
    if (::testing::Test::HasFailure()) FAIL() << "round " << round;
  }
}

// A receiver that bounds its queue holds fast senders back instead of letting the
// queue grow: each send waits for room, by the number of values or their weight,
// nothing is dropped, and a receiver that goes frees the waiting senders.
TEST(Channel, ABoundedQueueHoldsItsSendersBackAndDropsNothing) {
  struct Case {
    const char* name;
    size_t max_values;
    uint64_t max_weight;
    std::vector<int> values;
    int queued_at_bound;  // how many sends pass before one waits
  } cases[] = {
      {"by number", 3, UINT64_MAX, {1, 1, 1, 1, 1, 1}, 3},
      {"by weight", 100, 10, {4, 4, 4, 4, 4, 4}, 3},       // 8 < 10: the third still passes
      {"a heavy value alone", 100, 10, {50, 1, 1, 1}, 1},  // heavier than the bound, into an empty queue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>();
    rx.bound(c.max_values, c.max_weight, [](const int& v) { return static_cast<uint64_t>(v); });
    std::atomic<int> sent{0};
    std::thread producer([&, tx = tx] {
      for (int v : c.values) {
        ASSERT_TRUE(tx.send(v));
        ++sent;
      }
    });
    ASSERT_TRUE(test::eventually([&] { return sent.load() >= c.queued_at_bound; }));
    EXPECT_EQ(sent.load(), c.queued_at_bound);
    // Each value taken lets the next one in, in order.
    std::vector<int> got;
    for (size_t i = 0; i < c.values.size(); ++i) got.push_back(rx.recv().value());
    producer.join();
    EXPECT_EQ(got, c.values);
    EXPECT_EQ(sent.load(), static_cast<int>(c.values.size()));
  }

  // drain() makes room as recv does; a receiver that goes answers a waiting send.
  auto [tx, rx] = make_channel<int>();
  rx.bound(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> answered{false}, delivered{false};
  std::thread second([&, tx = tx] {
    delivered = tx.send(2);
    answered = true;
  });
  EXPECT_EQ(rx.drain(), std::vector<int>{1});  // 2 cannot be in before 1 is out
  second.join();
  EXPECT_TRUE(delivered.load());
  answered = false;
  std::thread third([&, tx = tx] {
    delivered = tx.send(3);
    answered = true;
  });
  { auto gone = std::move(rx); }
  third.join();
  EXPECT_TRUE(answered.load());
  EXPECT_FALSE(delivered.load());
}
