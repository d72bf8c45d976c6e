// What no client can do to the server: hold its descriptors, hold the other clients
// up, or leave a request without its one answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/resident.h"
#include "websrv/raw_http.h"
#include "websrv/server.h"
#include "websrv/server_fixture.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const std::string PACK = R"([{"name":"t","kind":"Text","prompt":"p"}])";
// A client that is answered at once: the server's own deadlines, far under this.
constexpr auto PROMPT = 3s;

std::string loopback(size_t i) { return "127.0.0." + std::to_string(i); }

std::string ping_request(const ServerFixture& f) { return request("GET", "/api/ping", {"Host: " + f.host()}); }

std::string post_request(const ServerFixture& f, std::vector<std::string> extra = {}, std::string_view body = PACK) {
  std::vector<std::string> lines = {"Host: " + f.host(), "Content-Type: application/json", "X-Vorrel: 1"};
  lines.insert(lines.end(), extra.begin(), extra.end());
  return request("POST", "/api/tasks", lines, body);
}

// One exchange from `from`, timed.
struct Timed {
  std::optional<RawReply> reply;
  Clock::duration took;
};
Timed timed_exchange(uint16_t port, const std::string& req, const char* from = nullptr) {
  auto start = Clock::now();
  RawConnection c(port, "127.0.0.1", from);
  std::optional<RawReply> reply;
  if (c.connected() && c.send(req)) {
    if (auto raw = c.read_to_end()) reply = parse_reply(*raw);
  }
  return {std::move(reply), Clock::now() - start};
}

int count_closed(std::vector<std::unique_ptr<RawConnection>>& conns, size_t from, size_t to) {
  int n = 0;
  for (size_t i = from; i < to; ++i) n += conns[i]->closed_by_server();
  return n;
}

TEST(TaskLibraryServerLimits, TwoThousandIdleConnectionsHoldFewDescriptorsAndRequestsAreStillAnswered) {
  constexpr size_t IDLE = 2000;
  if (!allow_descriptors(IDLE + 512)) GTEST_SKIP() << "the system allows fewer descriptors than the test holds";
  ServerFixture f(TASK_LIBRARY_READ_TIMEOUT, TASK_LIBRARY_WRITE_TIMEOUT);
  size_t before = open_descriptors();
  std::vector<std::unique_ptr<RawConnection>> idle;
  // From ten addresses: the cap over all clients counts as well as the one per client.
  for (size_t i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<RawConnection>(f.port(), "127.0.0.1", loopback(1 + i % 10).c_str()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Whether this system counts a process's sockets among its descriptors (Wine's
  // handle count leaves them out): the client's own ends alone are IDLE of them.
  const bool sockets_counted = open_descriptors() >= before + IDLE;
  auto ping = timed_exchange(f.port(), ping_request(f));
  ASSERT_TRUE(ping.reply);
  EXPECT_EQ(ping.reply->status, 200);
  EXPECT_LT(ping.took, PROMPT);
  auto post = timed_exchange(f.port(), post_request(f));
  ASSERT_TRUE(post.reply);
  EXPECT_EQ(post.reply->status, 202);
  EXPECT_LT(post.took, PROMPT);
  EXPECT_EQ(f.submissions.drain().size(), 1u);

  // Every idle one was accepted before the ping, so what the server holds is settled,
  // but for the submission's own connection: the client sees its end at the server's
  // shutdown, a moment before the server closes it.
  if (sockets_counted) {
    auto server_side = [&] { return open_descriptors() - before - IDLE; };
    eventually([&] { return server_side() <= MAX_CONNECTIONS; }, 2s);
    EXPECT_LE(server_side(), MAX_CONNECTIONS);
  }
  EXPECT_GE(count_closed(idle, 0, IDLE), static_cast<int>(IDLE - MAX_CONNECTIONS));
  if (!sockets_counted)
    GTEST_SKIP() << "the server's descriptors cannot be counted: this system's handle count leaves sockets out";
}

TEST(TaskLibraryServerLimits, FiftySlowClientsHoldNeitherAPingNorASubmissionUp) {
  if (!allow_descriptors(1024)) GTEST_SKIP() << "the system allows fewer descriptors than the test holds";
  for (int addresses : {1, 10}) {
    SCOPED_TRACE(std::to_string(addresses) + " client addresses");
    ServerFixture f(TASK_LIBRARY_READ_TIMEOUT, TASK_LIBRARY_WRITE_TIMEOUT);
    const std::string half_head = "GET /api/ping HTTP/1.1\r\nHost: " + f.host() + "\r\n";
    const std::string half_body = post_request(f, {"Content-Length: 1000"}, "").append(R"([{"name":)");
    std::vector<std::unique_ptr<RawConnection>> slow;
    auto open_slow = [&](int i) {
      auto c = std::make_unique<RawConnection>(f.port(), "127.0.0.1", loopback(2 + i % addresses).c_str());
      // Silent, half a head, or a head and part of its body, then nothing more.
      if (i % 3 == 1) c->send(half_head);
      if (i % 3 == 2) c->send(half_body);
      return c;
    };
    for (int i = 0; i < 50; ++i) slow.push_back(open_slow(i));
    // And more keep coming while the others are served.
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<RawConnection>> crowd;
    std::jthread crowd_thread([&] {
      for (int i = 0; i < 500 && !done; ++i) crowd.push_back(open_slow(i));
    });
    // Ended and joined however the rounds below end.
    struct Ender {
      std::atomic<bool>& done;
      std::jthread& t;
      ~Ender() {
        done = true;
        if (t.joinable()) t.join();
      }
    } ender{done, crowd_thread};
    for (int round = 0; round < 5; ++round) {
      auto ping = timed_exchange(f.port(), ping_request(f), "127.0.0.1");
      ASSERT_TRUE(ping.reply);
      EXPECT_EQ(ping.reply->status, 200);
      EXPECT_LT(ping.took, PROMPT);
      f.advance(1s);
      auto post = timed_exchange(f.port(), post_request(f), "127.0.0.1");
      ASSERT_TRUE(post.reply);
      EXPECT_EQ(post.reply->status, 202);
      EXPECT_LT(post.took, PROMPT);
    }
    done = true;
    crowd_thread.join();
    EXPECT_EQ(f.submissions.drain().size(), 5u);
  }
}

TEST(TaskLibraryServerLimits, ACrowdNeverPushesOutAnotherClientsFreshConnection) {
  ServerFixture f;  // long deadlines: every close below is the cap's
  // Connected, its request not sent yet: the oldest of all once the crowd comes.
  RawConnection fresh(f.port(), "127.0.0.1", "127.0.0.9");
  ASSERT_TRUE(fresh.connected());
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (size_t i = 0; i < 2 * MAX_CONNECTIONS; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(f.port(), "127.0.0.1", loopback(2 + i % 6).c_str()));
  }
  // Answered only once every crowd connection has been taken in.
  auto marker = timed_exchange(f.port(), ping_request(f), "127.0.0.8");
  ASSERT_TRUE(marker.reply);
  ASSERT_TRUE(fresh.send(ping_request(f)));
  auto raw = fresh.read_to_end();
  ASSERT_TRUE(raw);
  auto reply = parse_reply(*raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(TaskLibraryServerLimits, ACrowdFromOneClientLetsItsOldestGoAndOthersKeepTheirs) {
  ServerFixture f;  // long deadlines: every close below is the cap's
  std::vector<std::unique_ptr<RawConnection>> crowd;
  RawConnection other(f.port(), "127.0.0.1", "127.0.0.9");
  ASSERT_TRUE(other.connected());
  // The oldest of the crowd has sent part of a request: it is told why it goes.
  crowd.push_back(std::make_unique<RawConnection>(f.port(), "127.0.0.1", "127.0.0.2"));
  ASSERT_TRUE(crowd.back()->send("GET /api/ping HTTP/1.1\r\n"));
  // The server has read it once the next connection's request is answered.
  auto first = timed_exchange(f.port(), ping_request(f), "127.0.0.3");
  ASSERT_TRUE(first.reply);
  for (int i = 1; i < 20; ++i) crowd.push_back(std::make_unique<RawConnection>(f.port(), "127.0.0.1", "127.0.0.2"));
  auto raw = crowd[0]->read_to_end();
  ASSERT_TRUE(raw);
  auto refused = parse_reply(*raw);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"连接过多，请稍后再试"})");
  EXPECT_EQ(refused->header("Content-Type"), "application/json; charset=utf-8");

  auto ping = timed_exchange(f.port(), ping_request(f), "127.0.0.3");
  ASSERT_TRUE(ping.reply);
  EXPECT_EQ(ping.reply->status, 200);
  // Twenty from one client, eight held: the newest.
  EXPECT_EQ(count_closed(crowd, 1, 12), 11);
  EXPECT_EQ(count_closed(crowd, 12, 20), 0);
  EXPECT_FALSE(other.closed_by_server());
}

TEST(TaskLibraryServerLimits, AllClientsTogetherHoldAtMostTheTotal) {
  ServerFixture f;
  std::vector<std::unique_ptr<RawConnection>> held;
  // Four clients fill the total with eight each, a fifth one comes.
  for (int a = 0; a < 4; ++a) {
    for (size_t i = 0; i < MAX_CONNECTIONS_PER_CLIENT; ++i) {
      held.push_back(std::make_unique<RawConnection>(f.port(), "127.0.0.1", loopback(2 + a).c_str()));
    }
  }
  ASSERT_EQ(held.size(), MAX_CONNECTIONS);
  RawConnection fifth(f.port(), "127.0.0.1", "127.0.0.6");
  auto ping = timed_exchange(f.port(), ping_request(f), "127.0.0.7");
  ASSERT_TRUE(ping.reply);
  EXPECT_EQ(ping.reply->status, 200);
  // The fifth client's connection and the ping each let the oldest connection of a
  // client that holds the most go: the first of the first client, then the first of
  // the second.
  const size_t per = MAX_CONNECTIONS_PER_CLIENT;
  EXPECT_EQ(count_closed(held, 0, 1), 1);
  EXPECT_EQ(count_closed(held, 1, per), 0);
  EXPECT_EQ(count_closed(held, per, per + 1), 1);
  EXPECT_EQ(count_closed(held, per + 1, held.size()), 0);
  EXPECT_FALSE(fifth.closed_by_server());
}

TEST(TaskLibraryServerLimits, ABodyShorterThanItsLengthIsAnsweredAtTheEndAndAtTheDeadline) {
  const std::string head_and_part = "[{\"name\":\"t\",";
  struct Case {
    const char* name;
    std::vector<std::string> framing;
    bool end_sending;
  };
  const Case cases[] = {
      {"length, client ends its sending", {"Content-Length: 100"}, true},
      {"length, client waits", {"Content-Length: 100"}, false},
      {"chunks, client ends its sending", {"Transfer-Encoding: chunked"}, true},
      {"chunks, client waits", {"Transfer-Encoding: chunked"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A read deadline the test waits out; the answer has its own.
    ServerFixture f(500ms, TASK_LIBRARY_WRITE_TIMEOUT);
    std::string part = c.framing[0].starts_with("Transfer") ? "40\r\n" + head_and_part : head_and_part;
    RawConnection conn(f.port());
    ASSERT_TRUE(conn.send(post_request(f, c.framing, "").append(part)));
    if (c.end_sending) conn.end_sending();
    auto raw = conn.read_to_end();
    ASSERT_TRUE(raw);
    auto reply = parse_reply(*raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"请求体读取失败"})");
    EXPECT_NE(f.log().find("任务库服务读取请求体失败："), std::string::npos) << f.log();
    EXPECT_TRUE(f.submissions.drain().empty());
  }
}

struct RefusalCase {
  const char* name;
  std::string sent;
  bool end_sending;
  int status;
  std::string body;
};

// Each request on a connection of its own gets one JSON answer and the connection's end.
void expect_one_json_answer(const ServerFixture& f, const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(f.port());
    ASSERT_TRUE(conn.connected());
    // A head that is refused may not be read whole: the rest of it may not get in.
    conn.send(c.sent);
    if (c.end_sending) conn.end_sending();
    auto raw = conn.read_to_end();
    ASSERT_TRUE(raw);
    auto reply = parse_reply(*raw);
    ASSERT_TRUE(reply) << raw->substr(0, 200);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);  // one answer: nothing after it
    EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply->header("Connection"), "close");
  }
}

TEST(TaskLibraryServerLimits, HeadsOverTheirCapUnfinishedHeadsAndEarlyEndsGetOneJsonAnswer) {
  ServerFixture f(500ms, TASK_LIBRARY_WRITE_TIMEOUT);
  // A ping whose head is exactly `size` bytes, padded with header lines of 1 KiB (the
  // parser takes lines of up to 8 KiB).
  auto ping_of_size = [&](size_t size) {
    std::string head = "GET /api/ping HTTP/1.1\r\nHost: " + f.host() + "\r\n";
    auto pad = [&](size_t line) { head += "X-Pad: " + std::string(line - 9, 'a') + "\r\n"; };
    while (size - 2 - head.size() > 2048) pad(1024);
    pad(size - 2 - head.size());
    return head + "\r\n";
  };
  const std::string ping_ok = R"({"app":"vorrel","version":"1.0.0","accepting":true})";
  expect_one_json_answer(
      f,
      {
          {"head of 64 KiB", ping_of_size(MAX_HEAD_BYTES), false, 200, ping_ok},
          {"head one byte over", ping_of_size(MAX_HEAD_BYTES + 1), false, 431, R"({"error":"请求头过大"})"},
          {"head of 1 MiB", ping_of_size(1 << 20), false, 431, R"({"error":"请求头过大"})"},
          {"unfinished head, client waits", "GET /api/ping HTTP/1.1\r\nHost: " + f.host() + "\r\n", false, 408,
           R"({"error":"请求超时"})"},
          {"unfinished head, client ends its sending", "GET /api/ping HTTP/1.1\r\nHost: " + f.host() + "\r\n", true,
           400, R"({"error":"请求格式不正确"})"},
          {"request line only, client ends its sending", "GET /api/ping", true, 400, R"({"error":"请求格式不正确"})"},
          {"declared 65537 bytes sent with the head",
           post_request(f, {"Content-Length: 65537"}, std::string(65537, ' ')), false, 413,
           R"({"error":"提交内容过大"})"},
      });
}

// A body far over the bound, sent along with its head: refused at once, while the
// client is still sending.
TEST(TaskLibraryServerLimits, ABodyOfMegabytesSentWithItsHeadGetsOneJsonAnswer) {
  ServerFixture f(500ms, TASK_LIBRARY_WRITE_TIMEOUT);
  expect_one_json_answer(f, {
                                {"declared 4 MiB sent with the head",
                                 post_request(f, {"Content-Length: 4194304"}, std::string(4 << 20, ' ')), false, 413,
                                 R"({"error":"提交内容过大"})"},
                            });
}

TEST(TaskLibraryServerLimits, AClientThatWaitsForContinueGetsItOnceThenTheAnswer) {
  ServerFixture f;
  for (bool intake : {true, false}) {
    SCOPED_TRACE(intake ? "accepted" : "refused before the body");
    f.program->accepting = intake;
    f.advance(1s);
    RawConnection conn(f.port());
    ASSERT_TRUE(
        conn.send(post_request(f, {"Content-Length: " + std::to_string(PACK.size()), "Expect: 100-continue"}, "")));
    auto interim = conn.read_until("\r\n\r\n");
    ASSERT_TRUE(interim);
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.send(PACK));
    auto raw = conn.read_to_end();
    ASSERT_TRUE(raw);
    auto reply = parse_reply(*raw);
    ASSERT_TRUE(reply) << *raw;
    EXPECT_EQ(reply->status, intake ? 202 : 403);
    EXPECT_EQ(reply->body, intake ? R"({"ok":true,"tasks":1,"rules":0,"pending":true})"
                                  : R"({"error":"已在 Vorrel 设置里关闭接收"})");
  }
  EXPECT_EQ(f.submissions.drain().size(), 1u);
}

TEST(TaskLibraryServerLimits, SubmissionsWhoseBodiesArriveTogetherAreStillLimitedPerSource) {
  ServerFixture f;
  // Both heads pass the rate check before either body is there.
  RawConnection a(f.port()), b(f.port());
  std::string length = "Content-Length: " + std::to_string(PACK.size());
  ASSERT_TRUE(a.send(post_request(f, {length, "Expect: 100-continue"}, "")));
  ASSERT_TRUE(b.send(post_request(f, {length, "Expect: 100-continue"}, "")));
  ASSERT_TRUE(a.read_until("\r\n\r\n"));
  ASSERT_TRUE(b.read_until("\r\n\r\n"));
  ASSERT_TRUE(a.send(PACK));
  auto ra = a.read_to_end();
  ASSERT_TRUE(b.send(PACK));
  auto rb = b.read_to_end();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(parse_reply(*ra)->status, 202);
  EXPECT_EQ(parse_reply(*rb)->status, 429);
  EXPECT_EQ(f.submissions.drain().size(), 1u);
}

}  // namespace
