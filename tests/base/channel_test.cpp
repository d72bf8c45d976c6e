#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"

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
