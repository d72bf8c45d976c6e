// The server's rate limit, its start on a taken port, idle clients and a flood.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/eventually.h"
#include "support/resident.h"
#include "support/sanitizer.h"
#include "websrv/raw_http.h"
#include "websrv/server.h"
#include "websrv/server_fixture.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;

namespace {

const std::string PACK = R"([{"name":"t","kind":"Text","prompt":"p"}])";

int post(const ServerFixture& f, std::optional<std::string> origin, const std::string& body = PACK) {
  std::vector<std::string> lines = {"Host: " + f.host(), "Content-Type: application/json", "X-Vorrel: 1"};
  if (origin) lines.push_back("Origin: " + *origin);
  auto reply = exchange(f.port(), request("POST", "/api/tasks", lines, body));
  return reply ? reply->status : -1;
}

TEST(TaskLibraryRateLimit, OneSubmissionPerSecondPerSourceRefusalsDoNotRestartIt) {
  ServerFixture f;
  EXPECT_EQ(post(f, "http://localhost:3000"), 202);
  f.advance(500ms);
  EXPECT_EQ(post(f, "http://localhost:3000"), 429);
  EXPECT_NE(f.log().find("任务库服务限流：http://localhost\n"), std::string::npos) << f.log();
  EXPECT_EQ(post(f, "http://localhost:3000", "not json"), 429);  // refused: no new instant
  f.advance(700ms);                                              // 1.2 s after the first
  EXPECT_EQ(post(f, "http://localhost:3000"), 202);
  EXPECT_EQ(f.submissions.drain().size(), 2u);
}

TEST(TaskLibraryRateLimit, KeyedOnSchemeAndHostSoOtherPortsAndCasesShareIt) {
  ServerFixture f;
  EXPECT_EQ(post(f, "http://localhost:3000"), 202);
  EXPECT_EQ(post(f, "http://localhost:3001"), 429);
  EXPECT_EQ(post(f, "http://localhost:3002/page"), 429);
  EXPECT_EQ(post(f, "https://tasks.vorrel.app"), 202);
  EXPECT_EQ(post(f, "HTTPS://TASKS.VORREL.APP"), 429);
  EXPECT_EQ(post(f, std::nullopt), 202);  // no Origin: its own key "本机"
  EXPECT_NE(f.log().find("任务库服务限流：https://tasks.vorrel.app\n"), std::string::npos);
  EXPECT_EQ(f.submissions.drain().size(), 3u);
}

TEST(TaskLibraryRateLimit, ALimitOverAllSourcesAndATableThatForgets) {
  ServerFixture f;
  EXPECT_EQ(post(f, "http://localhost:1"), 202);
  EXPECT_EQ(post(f, "https://localhost:1"), 202);
  EXPECT_EQ(post(f, "http://127.0.0.1:1"), 202);
  EXPECT_EQ(post(f, "https://127.0.0.1:1"), 429);  // a fourth source in the same second
  EXPECT_EQ(post(f, std::nullopt), 429);
  f.advance(1s);
  EXPECT_EQ(post(f, "https://127.0.0.1:1"), 202);
  EXPECT_EQ(f.rate_table_size(), 1u);  // the three of the last second are gone
  for (int i = 0; i < 50; ++i) {
    f.advance(1s);
    ASSERT_EQ(post(f, "http://localhost:" + std::to_string(4000 + i)), 202);
  }
  EXPECT_EQ(f.rate_table_size(), 1u);
}

// How the system's listen service words a taken port.
#ifdef _WIN32
const std::string PORT_TAKEN_REASON = "无法监听该地址";
#else
const std::string PORT_TAKEN_REASON = "Address already in use";
#endif

TEST(TaskLibraryServerStart, PortTakenByAnotherProgramIsLoggedAndTheThreadEnds) {
  for (bool reuse_port : {false, true}) {
    SCOPED_TRACE(reuse_port ? "listener allows port sharing" : "plain listener");
    TempDataDir data;
    LoopbackListener other(reuse_port);  // another program's listener
    uint16_t port = other.port();
    ASSERT_NE(port, 0);
    auto [tx, rx] = make_channel<TaskSubmission>();
    // Returns at once: the bind failed, nothing is served.
    TaskLibraryServer server(TaskLibraryServerContext{std::move(tx), std::make_shared<TestHost>()});
    serve_task_library(server, "127.0.0.1", port, std::string(SITE_ORIGIN));
    auto log = read_all(data.path() / "debug.log");
    EXPECT_NE(log.find("任务库服务启动失败（端口 " + std::to_string(port) + " 可能被占用）：" + PORT_TAKEN_REASON),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("已监听"), std::string::npos);
  }
}

TEST(TaskLibraryServerStart, StartedThreadLogsWhereItListensServesAndEndsWithItsOwner) {
  TempDataDir data;
  auto [tx, rx] = make_channel<TaskSubmission>();
  auto running =
      start_task_library_server(std::move(tx), std::make_shared<TestHost>(), "127.0.0.1", 0, std::string(SITE_ORIGIN));
  ASSERT_TRUE(running) << running.error().full_text();
  std::string log;
  const std::string prefix = "任务库服务已监听 http://127.0.0.1:";
  eventually(
      [&] {
        if (std::filesystem::exists(data.path() / "debug.log")) log = read_all(data.path() / "debug.log");
        return log.find(prefix) != std::string::npos;
      },
      30s);
  auto at = log.find(prefix);
  ASSERT_NE(at, std::string::npos);
  int port = std::stoi(log.substr(at + prefix.size()));
  EXPECT_NE(log.find("（允许来源：https://tasks.vorrel.app + 本机回环地址）"), std::string::npos) << log;
  auto reply =
      exchange(static_cast<uint16_t>(port), request("GET", "/api/ping", {"Host: 127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The owner going stops the accept loop and joins the thread: the end is logged, and
  // the port takes no more connections.
  running->reset();
  EXPECT_NE(read_all(data.path() / "debug.log").find("任务库服务已退出"), std::string::npos);
  EXPECT_FALSE(RawConnection(static_cast<uint16_t>(port)).connected());
}

TEST(TaskLibraryServerStart, AServerStoppedBeforeItBindsNeverServes) {
  TempDataDir data;
  // The owner goes while the thread may still be binding: each stop holds, none hangs.
  for (int i = 0; i < 20; ++i) {
    auto [tx, rx] = make_channel<TaskSubmission>();
    auto running = start_task_library_server(std::move(tx), std::make_shared<TestHost>(), "127.0.0.1", 0,
                                             std::string(SITE_ORIGIN));
    ASSERT_TRUE(running);
    running->reset();
  }
  auto log = read_all(data.path() / "debug.log");
  size_t ends = 0;
  for (size_t at = log.find("任务库服务已退出"); at != std::string::npos; at = log.find("任务库服务已退出", at + 1))
    ++ends;
  EXPECT_EQ(ends, 20u);
  // A server told to stop before it was bound returns from serve at once.
  auto [tx, rx] = make_channel<TaskSubmission>();
  TaskLibraryServer server(TaskLibraryServerContext{std::move(tx), std::make_shared<TestHost>()});
  server.stop();
  serve_task_library(server, "127.0.0.1", 0, std::string(SITE_ORIGIN));
  EXPECT_NE(read_all(data.path() / "debug.log").find("任务库服务已退出"), std::string::npos);
}

TEST(TaskLibraryServerConnections, AnIdleClientIsDroppedAndTheNextOneAnswered) {
  ServerFixture f(TASK_LIBRARY_READ_TIMEOUT, TASK_LIBRARY_WRITE_TIMEOUT);
  RawConnection idle(f.port());
  ASSERT_TRUE(idle.connected());
  RawConnection half(f.port());
  ASSERT_TRUE(half.connected());
  ASSERT_TRUE(half.send("GET /api/ping HTTP/1.1\r\nHost: " + f.host() + "\r\n"));  // never finished
  auto reply = exchange(f.port(), request("GET", "/api/ping", {"Host: " + f.host()}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The server closed both: the silent one without an answer.
  auto idle_got = idle.read_to_end();
  ASSERT_TRUE(idle_got);
  EXPECT_EQ(*idle_got, "");
  EXPECT_TRUE(half.read_to_end());
}

TEST(TaskLibraryServerConnections, AClientThatTricklesItsHeadIsCutOffByTheConnectionDeadline) {
  ServerFixture f(TASK_LIBRARY_READ_TIMEOUT, TASK_LIBRARY_WRITE_TIMEOUT);
  RawConnection slow(f.port());
  ASSERT_TRUE(slow.send("GET /api/ping HTTP/1.1\r\nHost: " + f.host() + "\r\n"));
  // One header byte every 100 ms never lets a per-read time-out fire; the whole
  // exchange has one deadline, so the server ends it (bounded: 30 s of trickling).
  bool cut = false;
  for (int i = 0; i < 300 && !cut; ++i) {
    std::this_thread::sleep_for(100ms);
    cut = !slow.send("X");
  }
  if (!cut) {
    auto rest = slow.read_to_end(1ms);
    cut = rest.has_value();
  }
  EXPECT_TRUE(cut);
  auto reply = exchange(f.port(), request("GET", "/api/ping", {"Host: " + f.host()}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(TaskLibraryServerConnections, DeclaredBodyThatNeverComesIsAnsweredWithoutWaiting) {
  // Time-outs far longer than the client waits: an answer can only come without them.
  ServerFixture f(std::chrono::seconds(600));
  RawConnection c(f.port());
  ASSERT_TRUE(
      c.send(request("POST", "/api/tasks",
                     {"Host: " + f.host(), "Content-Type: application/json", "X-Vorrel: 1", "Content-Length: 65537"})));
  auto raw = c.read_to_end(60s);
  ASSERT_TRUE(raw);
  auto reply = parse_reply(*raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, R"({"error":"提交内容过大"})");
}

using test::rss_kib;

TEST(TaskLibraryServerConnections, FloodOfTenThousandRequestsFromEightClients) {
  ServerFixture f(TASK_LIBRARY_READ_TIMEOUT, TASK_LIBRARY_WRITE_TIMEOUT);
  f.advance(0ms);
  constexpr int CLIENTS = 8;
  constexpr int PER_CLIENT = 1250;
  std::atomic<int> accepted{0}, failed{0};
  auto run = [&](int client, int from, int to) {
    const std::string origins[] = {"http://localhost:" + std::to_string(3000 + client), "http://127.0.0.1:9",
                                   "https://tasks.vorrel.app"};
    for (int i = from; i < to; ++i) {
      std::string req;
      std::string host = "Host: " + f.host();
      switch (i % 5) {
        case 0:
          req = request("GET", "/api/ping", {host, "Origin: " + origins[i % 3]});
          break;
        case 1:
          req = request("OPTIONS", "/api/tasks", {host, "Origin: " + origins[i % 3]});
          break;
        case 2:
          req = request("GET", "/api/ping", {host, "Origin: http://evil.test"});
          break;
        default: {
          std::string name = "flood-" + std::to_string(client) + "-" + std::to_string(i);
          req =
              request("POST", "/api/tasks",
                      {host, "Origin: " + origins[i % 3], "Content-Type: application/json", "X-Vorrel: 1"},
                      R"({"name":")" + name + R"(","tasks":[{"name":")" + name + R"(","kind":"Text","prompt":"p"}]})");
          // The clock moves on now and then, so some of the posts get through.
          if (i % 50 == 3) f.advance(400ms);
        }
      }
      auto reply = exchange(f.port(), req);
      if (!reply) {
        ++failed;
      } else if (reply->status == 202) {
        ++accepted;
      }
    }
  };
  auto wave = [&](int from, int to) {
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) clients.emplace_back(run, c, from, to);
    for (auto& t : clients) t.join();
  };
  wave(0, 125);  // warm-up: threads, buffers and the log file exist
  long before = rss_kib();
  wave(125, PER_CLIENT);
  long after = rss_kib();

  EXPECT_EQ(failed.load(), 0);
  auto subs = f.submissions.drain();
  EXPECT_EQ(static_cast<int>(subs.size()), accepted.load());
  EXPECT_GT(accepted.load(), 0);
  std::set<std::string> names;
  for (const auto& s : subs) names.insert(s.pack.name);
  EXPECT_EQ(names.size(), subs.size()) << "a submission arrived twice";
  EXPECT_LE(f.rate_table_size(), 3u);
  // Under ThreadSanitizer RSS also counts shadow memory, a multiple of what the server
  // itself keeps; the normal build keeps 8 MiB. AddressSanitizer holds every freed
  // block in a quarantine of up to 256 MiB, so there RSS says nothing of the server.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(after - before, 8 * 1024 * SANITIZER_RSS_FACTOR) << "RSS grew from " << before << " to " << after << " KiB";
#else
  (void)before, (void)after;  // no bound under the quarantine, see above
#endif
  auto ping = exchange(f.port(), request("GET", "/api/ping", {"Host: " + f.host()}));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

}  // namespace
