// The HTTP client's connections, as the loopback mock server sees them.
#include "ai/api/http.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai/api/api_test_util.h"
#include "base/thread.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;

namespace {

HttpRequest get(const MockModelServer& server) {
  HttpRequest req;
  req.url = server.base_url() + "/v1/models";
  req.timeout = 30000ms;
  return req;
}

TEST(HttpClient, AClientThatKeepsNoIdleConnectionsClosesEachAfterItsReply) {
  MockModelServer server;
  HttpClient client(IdleConnections::Close);
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(get(server));
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->status, 200);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), ports.size() + 1);
    int port = reqs.back().remote_port;
    EXPECT_FALSE(client_connection_open(port)) << "request " << i;
    for (int earlier : ports) EXPECT_NE(port, earlier);
    ports.push_back(port);
  }
}

TEST(HttpClient, ByDefaultTheConnectionStaysOpenAfterTheReply) {
  MockModelServer server;
  HttpClient client;
  auto r = client.send(get(server));
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(client_connection_open(server.requests()[0].remote_port));
}

// A request whose reply never comes ends at its stop, from another thread, and at
// the stop of the work threads when it runs on one of them; the client serves the
// next request as before.
TEST(HttpClient, AStopEndsARequestInFlightAndTheClientGoesOn) {
  MockModelServer server;
  ScriptedResponse slow = ScriptedResponse::json(200, {{"data", nlohmann::json::array()}});
  slow.delay = 60s;
  server.set_default("/v1/models", slow);
  HttpClient client;

  std::stop_source stop;
  HttpRequest req = get(server);
  req.stop = stop.get_token();
  std::thread stopper([&] {
    if (server.wait_for_requests(1, 20s)) stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client.send(req);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), HTTP_STOPPED);
  // Already stopped: nothing is sent at all.
  EXPECT_EQ(client.send(req).error().full_text(), HTTP_STOPPED);
  EXPECT_EQ(server.request_count(), 1u);

  WorkThreads set;
  std::promise<Result<HttpResponse>> on_worker;
  ASSERT_TRUE(set.spawn("request", [&] { on_worker.set_value(HttpClient().send(get(server))); }));
  ASSERT_TRUE(server.wait_for_requests(2, 20s));
  EXPECT_EQ(set.stop_and_join(10s), std::vector<std::string>{});
  auto worker_result = on_worker.get_future().get();
  ASSERT_FALSE(worker_result);
  EXPECT_EQ(worker_result.error().full_text(), HTTP_STOPPED);

  server.set_default("/v1/models", ScriptedResponse::json(200, {{"data", nlohmann::json::array()}}));
  auto next = client.send(get(server));
  ASSERT_TRUE(next) << next.error().full_text();
  EXPECT_EQ(next->status, 200);
}

}  // namespace
