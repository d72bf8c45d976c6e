// The mock model server itself: later peers (streaming clients) rely on what it
// sends, so its protocol replies are checked here with the program's HTTP client.
#include "support/mock_model_server.h"

#include <gtest/gtest.h>

#include "ai/api/http.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;

namespace {

// Each call uses its own client, so no connection carries over between calls. An HTTP error status
// still gives a successful Result; only a transport failure makes it false. The body goes out as
// dumped JSON, so the string x arrives with its quotes and {} arrives as null.
Result<HttpResponse> post(const MockModelServer& s, const std::string& path, const nlohmann::json& body) {
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = s.base_url() + path;
  req.headers = {{"Content-Type", "application/json"}, {"X-Probe", "1"}};
  req.body = body.dump();
  req.timeout = 5000ms;
  return client.send(req);
}

// The "data:" payloads of an SSE body, in order.
std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The search resumes at the line's end, so a "data: " inside a payload isn't taken for a new
  // one. For "data: [DONE]\n" pos is 0 and end is 12, which gives 6 characters from offset 6. If
  // the last line has no newline, the rest of the body is taken and the loop ends.
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    size_t end = body.find('\n', pos);
    out.push_back(body.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return out;
}

TEST(MockServer, SpeaksBothProtocolsPlainAndStreamed) {
  MockModelServer server;
  auto plain = post(server, "/v1/messages", {{"model", "m"}});
  ASSERT_TRUE(plain) << plain.error().full_text();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(nlohmann::json::parse(plain->body)["content"][0]["text"], "mock reply");

  auto streamed = post(server, "/v1/messages", {{"model", "m"}, {"stream", true}});
  ASSERT_TRUE(streamed);
  auto events = sse_data(streamed->body);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(nlohmann::json::parse(events[0])["type"], "message_start");
  EXPECT_EQ(nlohmann::json::parse(events[2])["delta"]["text"], "mock reply");
  EXPECT_EQ(nlohmann::json::parse(events[5])["type"], "message_stop");
  // sse_data drops the "event:" lines, so the event name is looked for in the raw body.
  EXPECT_NE(streamed->body.find("event: content_block_delta\n"), std::string::npos);

  auto chat = post(server, "/v1/chat/completions", {{"stream", true}});
  ASSERT_TRUE(chat);
  events = sse_data(chat->body);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(events[0])["choices"][0]["delta"]["content"], "mock reply");
  // The closing marker is not JSON, so it is compared as text and must not be parsed.
  EXPECT_EQ(events[2], "[DONE]");

  auto plain_chat = post(server, "/chat/completions", {{"model", "m"}});
  ASSERT_TRUE(plain_chat);
  EXPECT_EQ(nlohmann::json::parse(plain_chat->body)["choices"][0]["message"]["content"], "mock reply");

  // A path the server has no reply for gets a 404 but is still logged, which makes five requests
  // below.
  auto unknown = post(server, "/elsewhere", {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/messages");
  // The header was sent as X-Probe; the lookup finds it by its lower-case name.
  EXPECT_EQ(log[0].header("x-probe"), "1");
  EXPECT_EQ(log[1].json()["stream"], true);
}

TEST(MockServer, ScriptsQueueThenDefaultThenFallback) {
  MockModelServer server;
  // Queued replies go out in order, once each; then the path's default repeats, and the fallback
  // serves paths that have neither.
  server.enqueue("/p", ScriptedResponse::raw(201, "first"));
  server.enqueue("/p", ScriptedResponse::raw(202, "second"));
  server.set_default("/p", ScriptedResponse::raw(203, "default"));
  server.set_fallback(ScriptedResponse::raw(418, "fallback"));
  ScriptedResponse echo;
  // The reply is computed from the request as it arrives.
  echo.responder = [](const RecordedRequest& r) { return ScriptedResponse::raw(200, "echo " + r.body); };
  server.enqueue("/echo", echo);
  ScriptedResponse slow = ScriptedResponse::openai_stream("a");
  slow.chunk_delay = 20ms;
  server.enqueue("/slow", slow);

  std::vector<std::pair<long, std::string>> got;
  // The second /echo finds its queue used up and no default set, so it gets the fallback.
  for (const char* path : {"/p", "/p", "/p", "/other", "/echo", "/echo"}) {
    auto r = post(server, path, "x");
    ASSERT_TRUE(r) << path;
    got.emplace_back(r->status, r->body);
  }
  EXPECT_EQ(got, (std::vector<std::pair<long, std::string>>{{201, "first"},
                                                            {202, "second"},
                                                            {203, "default"},
                                                            {418, "fallback"},
                                                            {200, "echo \"x\""},
                                                            {418, "fallback"}}));
  // Pauses between chunks must not cost the client the end of the stream.
  auto streamed = post(server, "/slow", {});
  ASSERT_TRUE(streamed);
  EXPECT_EQ(sse_data(streamed->body).back(), "[DONE]");

  server.enqueue("/drop", ScriptedResponse::dropped());
  EXPECT_FALSE(post(server, "/drop", {}));
  // Six calls in the loop, one to /slow and one to /drop make eight: a dropped request is recorded
  // too.
  EXPECT_TRUE(server.wait_for_requests(8, 1000ms));
}

TEST(MockServer, StopCutsDelaysShort) {
  MockModelServer server;
  ScriptedResponse slow = ScriptedResponse::raw(200, "late");
  slow.delay = 60000ms;
  server.set_default("/slow", slow);
  // The outcome of this call is discarded, since it depends on how the stop ends it.
  std::thread caller([&] { (void)post(server, "/slow", {}); });
  // Stopping before the request has arrived would not test a delay in progress.
  ASSERT_TRUE(server.wait_for_requests(1, 5000ms));
  server.stop();  // returns without waiting out the minute
  caller.join();
  // The log can still be read after the stop.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
