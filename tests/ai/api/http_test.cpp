// The HTTP client's connections, as the loopback mock server sees them.
#include "ai/api/http.h"

#include <gtest/gtest.h>

#include "ai/api/api_test_util.h"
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

}  // namespace
