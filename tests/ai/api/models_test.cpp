/*
 * Checks how the model list is found and how a model is pinged, against a loopback mock server. A
 * base URL yields an ordered list of candidate addresses; the fetch asks them in turn until one
 * answers with a list, and otherwise picks one failure to report. The tests queue a reply per
 * path, then compare the result and the requests the server logged. Queued replies are used up in
 * order, so each step in a test must consume what it queued or the next step would see it.
 */
#include "ai/api/models.h"

#include <gtest/gtest.h>

#include "ai/api/api_test_util.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

// Joins method and path in order of arrival, so one comparison checks both which candidates were
// asked and in what order.
std::vector<std::string> paths_of(const MockModelServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

TEST(ModelList, CandidateURLs) {
  struct Case {
    ApiProtocol protocol;
    const char* base;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {ApiProtocol::Openai, "https://h/v1/", {"https://h/v1/models"}},
      {ApiProtocol::Openai, "https://h", {"https://h/models", "https://h/v1/models"}},
      {ApiProtocol::Anthropic, "https://h", {"https://h/v1/models", "https://h/models"}},
      {ApiProtocol::Anthropic, "https://h/v1", {"https://h/v1/v1/models", "https://h/v1/models"}},
      {ApiProtocol::Anthropic,
       "https://h/api/anthropic//",
       {"https://h/api/anthropic/v1/models", "https://h/api/anthropic/models", "https://h/api/models"}},
  };
  for (const auto& c : cases) {
    ModelConfig cfg;
    cfg.protocol = c.protocol;
    cfg.base_url = c.base;
    EXPECT_EQ(model_list_candidates(cfg), c.urls) << c.base;
  }
}

TEST(ModelList, FirstListWinsWithKeyHeaders) {
  MockModelServer server;
  ScopedApiTimings timings;
  auto cfg = mock_config(server, ApiProtocol::Openai, "/v1");
  // Of six entries two survive: the empty id, the repeated "a", the entry without an id and the
  // numeric id are all left out.
  server.enqueue(
      "/v1/models",
      ScriptedResponse::json(
          200, {{"data", {{{"id", "a"}}, {{"id", ""}}, {{"id", "a"}}, {{"id", "b"}}, {{"name", "c"}}, {{"id", 7}}}}}));
  auto r = fetch_model_list(cfg);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "b"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-key-123");
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));

  // Without this the log would still hold the first fetch and paths_of would return four lines.
  server.clear_requests();
  auto anth = mock_config(server, ApiProtocol::Anthropic, "/anthropic");
  server.enqueue("/anthropic/v1/models", ScriptedResponse::json(404, {{"error", "no"}}));
  // A bare array is not accepted as a list, even with a usable id in it, so the fetch moves on to
  // the third candidate.
  server.enqueue("/anthropic/models", ScriptedResponse::json(200, nlohmann::json::array({{{"id", "bare"}}})));
  server.enqueue("/models", ScriptedResponse::json(200, {{"data", {{{"id", "claude-x"}}}}}));
  r = fetch_model_list(anth);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(*r, (std::vector<std::string>{"claude-x"}));
  EXPECT_EQ(paths_of(server),
            (std::vector<std::string>{"GET /anthropic/v1/models", "GET /anthropic/models", "GET /models"}));
  // The key and version headers must be on the later candidates as well as the first.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.header("x-api-key"), "sk-test-key-123");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  }
}

TEST(ModelList, TheMostTellingFailureIsReported) {
  MockModelServer server;
  ScopedApiTimings timings;
  auto cfg = mock_config(server, ApiProtocol::Openai);
  const std::string base = server.base_url();

  // A 404, then a transport failure: the transport failure is shown.
  {
    // Two seconds is far below the ten-minute delay, so the second candidate fails by timing out.
    // The short timeout is scoped to this block.
    ScopedApiTimings short_timeout(std::chrono::milliseconds(2000));
    server.enqueue("/models", ScriptedResponse::json(404, {{"error", "x"}}));
    ScriptedResponse slow = ScriptedResponse::json(200, {{"data", nlohmann::json::array()}});
    slow.delay = std::chrono::minutes(10);  // cut short by the server's stop
    server.enqueue("/v1/models", slow);
    auto r = fetch_model_list(cfg);
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest is the transport's own description of the
    // failure.
    EXPECT_TRUE(r.error().full_text().starts_with("获取模型列表失败：" + base + "/v1/models 请求失败: "))
        << r.error().full_text();
  }

  // A 2xx whose body breaks off counts as an empty body: no list, a not-found failure,
  // so the first not-found failure is the one shown.
  server.enqueue("/models", ScriptedResponse::dropped());
  server.enqueue("/v1/models", ScriptedResponse::json(404, {{"error", "x"}}));
  auto r = fetch_model_list(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "获取模型列表失败：" + base + "/models 的响应里没有模型列表: ");

  // Only not-found failures: the first one is shown, the body as a one-line snippet.
  server.enqueue("/models", ScriptedResponse::raw(404, "no\r\nsuch page"));
  server.enqueue("/v1/models", ScriptedResponse::json(200, {{"object", "list"}}));
  r = fetch_model_list(cfg);
  ASSERT_FALSE(r);
  // The carriage return and the line feed each become a space, hence the two spaces after "no".
  EXPECT_EQ(r.error().full_text(), "获取模型列表失败：" + base + "/models 返回 404 Not Found: no  such page");

  // 2xx without a list after a 500: the 500 is the telling one.
  server.enqueue("/models", ScriptedResponse::raw(500, "boom"));
  server.enqueue("/v1/models", ScriptedResponse::json(200, {{"object", "list"}}));
  r = fetch_model_list(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "获取模型列表失败：" + base + "/models 返回 500 Internal Server Error: boom");

  // An empty "data" array is a list of no models, not a failure.
  server.enqueue("/models", ScriptedResponse::json(200, {{"data", nlohmann::json::array()}}));
  r = fetch_model_list(cfg);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_TRUE(r->empty());

  // Every candidate answered 2xx without a list.
  server.enqueue("/models", ScriptedResponse::raw(200, "not json"));
  // This body is valid JSON but has no "data" member, so it is no list either. With two equal
  // failures the first is shown.
  server.enqueue("/v1/models", ScriptedResponse::raw(200, "[]"));
  r = fetch_model_list(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "获取模型列表失败：" + base + "/models 的响应里没有模型列表: not json");

  // Emptying the log lets the last check prove that neither bad key led to a request.
  server.clear_requests();
  cfg.api_key.clear();
  r = fetch_model_list(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "未配置 API Key，请先在「设置」中填写");
  // A line break in the key would split the header line, so the request fails before it is sent
  // and is reported against the first candidate.
  cfg.api_key = "sk\r\nx";
  r = fetch_model_list(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full_text().starts_with("获取模型列表失败：" + base + "/models 请求失败: "));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(Ping, OneAttemptWithThinkingOff) {
  MockModelServer server;
  ScopedApiTimings timings;
  auto cfg = mock_config(server, ApiProtocol::Openai);
  // Any successful reply will do; the text is not compared with the OK that was asked for.
  server.enqueue("/chat/completions", ScriptedResponse::openai_text("whatever, not OK"));
  auto r = ping_model(cfg);
  ASSERT_TRUE(r) << r.error().full_text();
  // A loopback reply can be quicker than one unit of the duration, so zero is allowed.
  EXPECT_GE(r->count(), 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The body can be compared as text because the JSON library writes object keys in alphabetical
  // order. Thinking is switched off through two separate fields, enable_thinking and reasoning.
  EXPECT_EQ(
      reqs[0].body,
      R"({"enable_thinking":false,"messages":[{"content":"ping，回复 OK 即可","role":"user"}],"model":"text-model","reasoning":{"enabled":false}})");

  server.enqueue("/chat/completions", ScriptedResponse::json(503, {{"error", "down"}}));
  r = ping_model(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), R"(API 错误 503 Service Unavailable: {"error":"down"})");
  // One request for each of the two pings, and no recorded waits: a 503 is reported at once
  // instead of being retried.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(timings.waits().empty());
}

}  // namespace
