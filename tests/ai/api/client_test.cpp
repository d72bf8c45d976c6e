/*
 * Runs the chat client against a scripted loopback server and checks the bytes it sends, the text
 * or error it returns, the number of attempts and the back-off waits. A typical test queues
 * replies or sets a default one, calls api_chat or one of its wrappers, and then reads the
 * requests the server recorded. Tests that run several cases on one server clear its requests in
 * between, since the counts would otherwise add up. Helpers that need no connection, such as the
 * URL, media type and text functions, are called directly.
 */
#include "ai/api/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/api/api_test_util.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;

namespace {

// Just the signatures, which is all that the media type is taken from. Their 8 and 3 bytes cover
// base64 both with and without padding.
const std::string PNG_MAGIC = "\x89PNG\r\n\x1a\n";  // base64 iVBORw0KGgo=
const std::string JPEG_HEAD = "\xFF\xD8\xFF";       // base64 /9j/

// One finished turn, in the order in which a history holds it: the question, then the answer.
std::vector<ApiMessage> two_messages() { return {{"user", "earlier question"}, {"assistant", "earlier answer"}}; }

// The framework builds a new object for each test, so queued replies, recorded requests and waits
// do not pass from one test to the next. Members are destroyed in reverse order: the saved timings
// are put back first, then the server goes.
class ClientTest : public ::testing::Test {
 protected:
  MockModelServer server;
  // Collects the waits of the whole test. Clearing the server's requests does not empty it, so
  // later checks in a test see earlier waits too.
  ScopedApiTimings timings;
};

// ---------------------------------------------------------------------------------
// What goes on the wire

struct WireCase {
  const char* name;
  ApiProtocol protocol;
  // Changes the body for the Openai protocol only. There it adds enable_thinking and reasoning,
  // and with false neither member is sent at all.
  bool no_thinking;
  bool with_images;
  bool with_history;
  const char* path;
  // The complete body, with the members of each object in alphabetical order, which is how the
  // JSON library's default object type writes them.
  const char* body;
};

// Bodies are compared as strings, not as parsed JSON, so the member order, the absence of blanks
// and the unescaped Chinese text are fixed as well. The rows also show that pictures switch the
// request to the vision model, and that history messages keep plain string content while the new
// turn with pictures becomes a list of parts.
TEST_F(ClientTest, RequestsMatchTheProtocolsByteForByte) {
  const WireCase cases[] = {
      {"anthropic text", ApiProtocol::Anthropic, false, false, false, "/v1/messages",
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"总结 this","type":"text"}],"role":"user"}],"model":"text-model"})"},
      {"anthropic ignores no_thinking", ApiProtocol::Anthropic, true, false, false, "/v1/messages",
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"总结 this","type":"text"}],"role":"user"}],"model":"text-model"})"},
      {"openai text, thinking on", ApiProtocol::Openai, false, false, false, "/chat/completions",
       R"({"messages":[{"content":"总结 this","role":"user"}],"model":"text-model"})"},
      {"openai text, thinking off", ApiProtocol::Openai, true, false, false, "/chat/completions",
       R"({"enable_thinking":false,"messages":[{"content":"总结 this","role":"user"}],"model":"text-model","reasoning":{"enabled":false}})"},
      {"anthropic images with history", ApiProtocol::Anthropic, false, true, true, "/v1/messages",
       R"({"max_tokens":8192,"messages":[{"content":"earlier question","role":"user"},{"content":"earlier answer","role":"assistant"},)"
       R"({"content":[{"text":"总结 this","type":"text"},)"
       R"({"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"},)"
       R"({"source":{"data":"/9j/","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"}],"model":"vision-model"})"},
      {"openai images with history", ApiProtocol::Openai, true, true, true, "/chat/completions",
       R"({"enable_thinking":false,"messages":[{"content":"earlier question","role":"user"},{"content":"earlier answer","role":"assistant"},)"
       R"({"content":[{"text":"总结 this","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/jpeg;base64,/9j/"},"type":"image_url"}],"role":"user"}],"model":"vision-model","reasoning":{"enabled":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto cfg = mock_config(server, c.protocol);
    std::optional<std::vector<ApiMessage>> history;
    if (c.with_history) history = two_messages();
    // Nothing is queued, so the server's default reply answers. The last argument allows no
    // retries, so a failed attempt shows up at once instead of being hidden by a second one.
    auto r = c.with_images ? api_chat_with_image(cfg, "总结 this", {PNG_MAGIC, JPEG_HEAD}, history, c.no_thinking, 0)
                           : api_chat_text(cfg, "总结 this", history, c.no_thinking, 0);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->text, "mock reply");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // An Expect header asks the server for a go-ahead before the body is sent, which costs an
    // extra round trip and can stall on servers that ignore it.
    EXPECT_FALSE(req.has_header("Expect"));
    EXPECT_FALSE(req.has_header("User-Agent"));
    // Each protocol has its own key header, and the other one must be absent, so that the key goes
    // out once only.
    if (c.protocol == ApiProtocol::Anthropic) {
      EXPECT_EQ(req.header("x-api-key"), "sk-test-key-123");
      EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(req.has_header("Authorization"));
    } else {
      EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-key-123");
      EXPECT_FALSE(req.has_header("x-api-key"));
      EXPECT_FALSE(req.has_header("anthropic-version"));
    }
  }
}

TEST(ClientUrl, EndpointRules) {
  struct Case {
    ApiProtocol protocol;
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {ApiProtocol::Anthropic, "https://api.example.com", "https://api.example.com/v1/messages"},
      {ApiProtocol::Anthropic, "https://api.example.com/v1/", "https://api.example.com/v1/messages"},
      {ApiProtocol::Anthropic, "https://api.example.com/v1", "https://api.example.com/v1/messages"},
      {ApiProtocol::Anthropic, "https://x.cn/api/anthropic", "https://x.cn/api/anthropic/v1/messages"},
      {ApiProtocol::Anthropic, "https://x.cn/v1x///", "https://x.cn/v1x/v1/messages"},
      {ApiProtocol::Anthropic, "", "/v1/messages"},
      {ApiProtocol::Openai, "https://api.example.com/v1//", "https://api.example.com/v1/chat/completions"},
      {ApiProtocol::Openai, "https://api.example.com", "https://api.example.com/chat/completions"},
      {ApiProtocol::Openai, "", "/chat/completions"},
  };
  for (const auto& c : cases) {
    ModelConfig cfg;
    cfg.protocol = c.protocol;
    cfg.base_url = c.base;
    EXPECT_EQ(api_endpoint_url(cfg), c.url) << c.base;
  }
}

// PNG is the answer for everything not recognised, including empty and too short input. A
// signature must be complete: two JPEG bytes or a bare GIF are not enough. RIFF is shared by
// several formats, so the WEBP mark at offset 8 decides, and at least one byte must follow it: 12
// bytes give PNG, 13 give WebP.
TEST(ClientMedia, SniffedByContent) {
  struct Case {
    std::string bytes;
    const char* type;
  };
  // The RIFF rows pass their length explicitly because they contain zero bytes, at which a plain
  // literal would end.
  const Case cases[] = {
      {"", "image/png"},
      {"\xFF\xD8", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF", "image/png"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\x04\x00\x00\x00WEBP", 12), "image/png"},
      {std::string("RIFF\x05\x00\x00\x00WEBPV", 13), "image/webp"},
      {std::string("RIFF\x05\x00\x00\x00WAVEV", 13), "image/png"},
      {PNG_MAGIC, "image/png"},
      {"BM\x00\x00", "image/png"},
  };
  // A failure prints the size instead of the bytes, which are mostly unprintable.
  for (const auto& c : cases) EXPECT_EQ(sniff_image_media_type(c.bytes), c.type) << c.bytes.size();
}

// Texts are joined with line breaks even if pictures stood between them. The number of pictures is
// added as a last line, and a turn without pictures gets no such line.
TEST(ClientText, UserTextOfATurn) {
  std::vector<ChatPart> parts{chat_part::Text{"a"}, chat_part::Image{"x"}, chat_part::Text{"b"}, chat_part::Image{"y"}};
  EXPECT_EQ(turn_user_text(parts), "a\nb\n（本轮附带 2 张图片，历史记录中不含图片本体）");
  EXPECT_EQ(turn_user_text({chat_part::Text{"only"}}), "only");
}

TEST(ClientText, ErrorChainSnippetAndExchange) {
  EXPECT_EQ(error_chain_text(Error("outer", {"middle", "root"})), "outer: middle: root");
  EXPECT_EQ(error_chain_text(Error("alone")), "alone");

  // 200 bytes: 10 of a, CR, LF, 188 of b. CR and LF become one blank each and are not merged, so
  // the five characters from position 8 are two a, two blanks and the first b. The cut comes at
  // 120 characters.
  std::string body = std::string(10, 'a') + "\r\n" + std::string(188, 'b');
  auto snip = body_snippet(body);
  EXPECT_EQ(snip.size(), 120u);
  EXPECT_EQ(snip.substr(8, 5), "aa  b");
  EXPECT_EQ(body_snippet("数据\n模型"), "数据 模型");  // characters, not bytes
  EXPECT_EQ(body_snippet(std::string(130, 'z') + "\n"), std::string(120, 'z'));

  RunOutcome o;
  o.text = "reply";
  // An exchange left over from before, to show that attaching replaces it with the prompt and the
  // outcome's own text.
  o.exchange = std::pair<std::string, std::string>("old", "older");
  auto with = attach_exchange(o, "prompt");
  ASSERT_TRUE(with.exchange);
  EXPECT_EQ(with.exchange->first, "prompt");
  EXPECT_EQ(with.exchange->second, "reply");
}

// ---------------------------------------------------------------------------------
// Replies

TEST_F(ClientTest, ReplyExtraction) {
  struct Case {
    const char* name;
    ApiProtocol protocol;
    nlohmann::json body;
    bool ok;
    std::string expected;  // the reply, or the whole error text
  };
  // The JSON library reads a braced list as an object if every element is a pair that starts with
  // a string, and as an array otherwise. The additional pair of braces is what makes content an
  // array with one object in it.
  const nlohmann::json tool_only = {{"content", {{{"type", "tool_use"}, {"id", "t1"}, {"name", "x"}}}}};
  const nlohmann::json no_choices = {{"choices", nlohmann::json::array()}};
  const nlohmann::json null_content = {{"choices", {{{"message", {{"content", nullptr}}}}}}};
  // The protocols differ on an empty reply: for Openai an empty content string is a valid answer,
  // while for Anthropic an empty text block counts as no text and is an error. A null content is
  // an error for Openai too.
  const Case cases[] = {
      {"thinking block skipped, texts joined",
       ApiProtocol::Anthropic,
       {{"content",
         {{{"type", "thinking"}, {"thinking", "hmm"}},
          {{"type", "text"}, {"text", "a"}},
          {{"type", "text"}, {"text", "b"}}}}},
       true,
       "ab"},
      {"only tool use", ApiProtocol::Anthropic, tool_only, false,
       "响应缺少 text 内容块: " + to_compact_json(tool_only)},
      {"empty text",
       ApiProtocol::Anthropic,
       {{"content", {{{"type", "text"}, {"text", ""}}}}},
       false,
       R"(响应缺少 text 内容块: {"content":[{"text":"","type":"text"}]})"},
      {"content not an array",
       ApiProtocol::Anthropic,
       {{"content", "x"}},
       false,
       R"(响应缺少 text 内容块: {"content":"x"})"},
      {"empty content string", ApiProtocol::Openai, {{"choices", {{{"message", {{"content", ""}}}}}}}, true, ""},
      {"no choices", ApiProtocol::Openai, no_choices, false, R"(响应缺少 content 字段: {"choices":[]})"},
      {"null content", ApiProtocol::Openai, null_content, false,
       R"(响应缺少 content 字段: {"choices":[{"message":{"content":null}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto cfg = mock_config(server, c.protocol);
    server.enqueue(c.protocol == ApiProtocol::Anthropic ? "/v1/messages" : "/chat/completions",
                   ScriptedResponse::json(200, c.body));
    auto r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 3);
    EXPECT_EQ(server.request_count(), 1u);  // extraction failures are not retried
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full_text(), c.expected);
    }
  }
  // One check covers all the cases, as the waits add up over the loop.
  EXPECT_TRUE(timings.waits().empty());
}

// ---------------------------------------------------------------------------------
// Retries, time-outs and failures

TEST_F(ClientTest, StatusErrorsAndRetries) {
  auto cfg = mock_config(server, ApiProtocol::Openai);
  const std::string path = "/chat/completions";

  // 400 with a JSON body: one attempt, the body quoted compactly.
  server.enqueue(path, ScriptedResponse::raw(400, R"({ "error" : { "message" : "bad" } })", "application/json"));
  // Three retries are allowed, so a single recorded request shows that the client chose not to use
  // them.
  auto r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), R"(API 错误 400 Bad Request: {"error":{"message":"bad"}})");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(timings.waits().empty());

  // 503, then success: retried once after the base delay.
  server.clear_requests();
  server.enqueue(path, ScriptedResponse::json(503, {{"error", "busy"}}));
  server.enqueue(path, ScriptedResponse::openai_text("second time"));
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 3);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(*r, "second time");
  EXPECT_EQ(server.request_count(), 2u);
  // The list holds the waits of the whole test, so this also shows that the 400 added none. Only
  // one of the three allowed retries was needed.
  EXPECT_EQ(timings.waits(), (std::vector<std::chrono::milliseconds>{5000ms}));
}

TEST_F(ClientTest, BackOffDoublesAndTheLastErrorIsReported) {
  auto cfg = mock_config(server, ApiProtocol::Anthropic);
  // A default and not a queued reply, because every attempt has to get the same answer.
  server.set_default("/v1/messages", ScriptedResponse::json(429, {{"error", "slow down"}}));
  auto r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), R"(API 错误 429 Too Many Requests: {"error":"slow down"})");
  // The retry count does not include the first attempt: 1 + 3 = 4 requests. The waits lie between
  // attempts, so there are three, each twice the one before, and none after the last failure.
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(timings.waits(), (std::vector<std::chrono::milliseconds>{5000ms, 10000ms, 20000ms}));

  // An HTML 401 is not JSON: reported as such, and not sent again (it is final).
  server.clear_requests();
  server.set_default("/v1/messages", ScriptedResponse::raw(401, "<html>denied</html>", "text/html"));
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 1);
  ASSERT_FALSE(r);
  // The general message and the parser's wording are separate links of the error chain. Only the
  // first is compared, since the second is the library's text.
  EXPECT_EQ(r.error().message, "响应不是合法 JSON");
  EXPECT_EQ(r.error().causes.size(), 1u) << r.error().full_text();  // the parser's own text
  EXPECT_EQ(server.request_count(), 1u);

  // retries 0: exactly one attempt, no wait.
  server.clear_requests();
  server.set_default("/v1/messages", ScriptedResponse::json(503, {{"error", "busy"}}));
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  EXPECT_FALSE(r);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(timings.waits().size(), 3u);  // unchanged since the 429 run
}

// Each request costs the user: only failures that may pass are sent again, and a
// reply that arrived whole, parsed or not, is the answer.
TEST_F(ClientTest, OnlyTransientFailuresAreRetried) {
  // requests is 1 for a final failure and 3 for one that may pass, the first attempt plus the two
  // retries allowed below. message is the start of the error, not the whole of it.
  struct Case {
    const char* name;
    ScriptedResponse reply;
    size_t requests;
    const char* message;
  };
  // The status decides about a retry, not whether the body can be read. The HTML pages with 403
  // and 502 give the same message, yet the first is sent once and the second three times. A
  // connection cut off without a status is treated like a passing failure.
  const Case cases[] = {
      {"200 that is not JSON", ScriptedResponse::raw(200, "{\"content\": [", "application/json"), 1,
       "响应不是合法 JSON"},
      {"200 HTML page", ScriptedResponse::raw(200, "<html>portal</html>", "text/html"), 1, "响应不是合法 JSON"},
      {"200 without text", ScriptedResponse::json(200, {{"content", nlohmann::json::array()}}), 1,
       "响应缺少 text 内容块: {\"content\":[]}"},
      {"403 HTML page", ScriptedResponse::raw(403, "<html>no</html>", "text/html"), 1, "响应不是合法 JSON"},
      {"404 JSON", ScriptedResponse::json(404, {{"error", "no model"}}), 1,
       "API 错误 404 Not Found: {\"error\":\"no model\"}"},
      {"408", ScriptedResponse::json(408, {{"error", "slow"}}), 3,
       "API 错误 408 Request Timeout: {\"error\":\"slow\"}"},
      {"429", ScriptedResponse::json(429, {{"error", "slow"}}), 3,
       "API 错误 429 Too Many Requests: {\"error\":\"slow\"}"},
      {"502 HTML page", ScriptedResponse::raw(502, "<html>gateway</html>", "text/html"), 3, "响应不是合法 JSON"},
      {"cut off", ScriptedResponse::dropped(), 3, "请求失败: "},
  };
  auto cfg = mock_config(server, ApiProtocol::Anthropic);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.set_default("/v1/messages", c.reply);
    auto r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().full_text();
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

// A server that answers one byte at a time never ends a request by itself: the whole
// request, retries included, is bounded, not only each attempt.
TEST_F(ClientTest, ATrickledReplyIsBoundedInTotal) {
  // Starts from the timings in force, so the recorded sleep stays in place and only the two bounds
  // change. The fixture puts the original values back at the end of the test.
  ApiTimings t = api_timings();
  t.request_timeout = 600ms;
  t.total_timeout = 1000ms;
  set_api_timings(t);
  // At 200 ms a byte this body would take over five hours. With 600 ms for an attempt and 1000 ms
  // in all, a second attempt has about 400 ms left.
  server.set_default("/v1/messages", ScriptedResponse::trickle(std::string(100000, ' '), 200ms));
  auto cfg = mock_config(server, ApiProtocol::Anthropic);
  auto r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("请求失败: Timeout was reached")) << r.error().full_text();
  // The first attempt spends most of the bound, the second the rest; no third.
  EXPECT_LE(server.request_count(), 2u);
}

// A reply with a stray byte is still the reply; the text it gives is valid UTF-8.
TEST_F(ClientTest, RepliesWithInvalidUtf8GiveValidText) {
  auto anthropic = mock_config(server, ApiProtocol::Anthropic);
  server.enqueue("/v1/messages", ScriptedResponse::raw(200, "{\"content\":[{\"type\":\"text\",\"text\":\"BAD \xff\"}]}",
                                                       "application/json"));
  auto r = api_chat(anthropic, "m", {}, {chat_part::Text{"hi"}}, false, 3);
  ASSERT_TRUE(r) << r.error().full_text();
  // The stray byte has become U+FFFD, the replacement character, which is EF BF BD in UTF-8.
  EXPECT_EQ(*r, "BAD \xef\xbf\xbd");

  auto openai = mock_config(server, ApiProtocol::Openai);
  server.enqueue(
      "/chat/completions",
      ScriptedResponse::raw(200, "{\"choices\":[{\"message\":{\"content\":\"\xc3(\"}}]}", "application/json"));
  r = api_chat(openai, "m", {}, {chat_part::Text{"hi"}}, false, 3);
  ASSERT_TRUE(r) << r.error().full_text();
  // C3 opens a two-byte character, but the bracket cannot continue it. Only C3 is replaced; the
  // bracket after it must not be swallowed.
  EXPECT_EQ(*r, "\xef\xbf\xbd(");

  // An error that quotes what came back is valid text too.
  server.enqueue("/v1/messages", ScriptedResponse::raw(200, "BAD \xff", "application/json"));
  // The body is not JSON this time, so the stray byte reaches the caller through the error text
  // and not through a reply.
  r = api_chat(anthropic, "m", {}, {chat_part::Text{"hi"}}, false, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_valid_utf8(r.error().full_text())) << r.error().full_text();
  // The parser quotes the first byte of the character it stopped at.
  auto parsed = parse_model_reply("{\"k\" \xe4\xb8\xad}");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(is_valid_utf8(parsed.error().full_text())) << parsed.error().full_text();
  auto reply = reply_text_from_body(ApiProtocol::Openai, "{\"choices\": \xff}");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(is_valid_utf8(reply.error().full_text())) << reply.error().full_text();
  // Neither FE nor FF occurs anywhere in valid UTF-8, and an API error quotes the body. Only the
  // validity of the text is checked, not its wording.
  server.enqueue("/v1/messages", ScriptedResponse::raw(400, "{\"error\":\"\xfe\xff\"}", "application/json"));
  r = api_chat(anthropic, "m", {}, {chat_part::Text{"hi"}}, false, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_valid_utf8(r.error().full_text())) << r.error().full_text();
}

// Uses no fixture because it needs a time-out of its own and stops the server before the end.
TEST(ClientTransport, TimeOutsAndDroppedConnections) {
  MockModelServer server;
  // The bound leaves the answered requests ample time on a busy machine; the slow
  // reply never comes before it (it waits for the server's stop).
  ScopedApiTimings timings(2000ms);
  auto cfg = mock_config(server, ApiProtocol::Anthropic);

  ScriptedResponse slow = ScriptedResponse::anthropic_text("late");
  slow.delay = 10min;
  // The first attempt takes the slow reply and times out, and the retry takes the next one in the
  // queue. Success together with two requests shows that a time-out is retried.
  server.enqueue("/v1/messages", slow);
  server.enqueue("/v1/messages", ScriptedResponse::anthropic_text("on time"));
  auto r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 1);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(*r, "on time");
  EXPECT_EQ(server.request_count(), 2u);

  // The queue is empty by now, so the default answers, and without retries the time-out itself is
  // what the caller sees.
  server.set_default("/v1/messages", slow);
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("请求失败: Timeout was reached")) << r.error().message;

  server.set_default("/v1/messages", ScriptedResponse::dropped());
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("请求失败: ")) << r.error().message;

  // Nobody listening.
  server.stop();
  // The configuration still holds the port of the stopped server, so the connection is refused.
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("请求失败: Couldn't connect to server")) << r.error().message;
}

// An unusable key or URL is found before a connection is made. An empty key has a message of its
// own; control characters in the key and all bad URLs share another. Each row has only one thing
// wrong, the key or the base, so the message can be traced to it.
TEST_F(ClientTest, NothingIsSentForABadKeyOrURL) {
  struct Case {
    const char* name;
    std::string key;
    std::string base;
    ApiProtocol protocol;
    const char* error;
  };
  const std::string good = server.base_url();
  const Case cases[] = {
      {"empty key", "", good, ApiProtocol::Anthropic, MSG_NO_API_KEY},
      {"CR LF in key (anthropic)", "sk-a\r\nX-Injected: 1", good, ApiProtocol::Anthropic, MSG_CANNOT_CLONE},
      {"LF in key (openai)", "sk-a\nb", good, ApiProtocol::Openai, MSG_CANNOT_CLONE},
      {"NUL-free control char in key", std::string("sk-\x01z"), good, ApiProtocol::Openai, MSG_CANNOT_CLONE},
      {"empty base", "sk-ok", "", ApiProtocol::Anthropic, MSG_CANNOT_CLONE},
      {"scheme-less base", "sk-ok", "127.0.0.1:1", ApiProtocol::Openai, MSG_CANNOT_CLONE},
      {"CR LF in base", "sk-ok", good + "/x\r\nHost: evil", ApiProtocol::Openai, MSG_CANNOT_CLONE},
      {"file scheme", "sk-ok", "file:///etc", ApiProtocol::Openai, MSG_CANNOT_CLONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelConfig cfg = mock_config(server, c.protocol);
    cfg.api_key = c.key;
    cfg.base_url = c.base;
    // Three retries are allowed, so the empty list of waits below shows that such a refusal is not
    // taken for a passing failure.
    auto r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), c.error);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(timings.waits().empty());

  // A key that is present only in its locked form is not usable either. The expected text comes
  // from usable_api_key itself, so the test fixes that the request reports the same reason,
  // whatever its wording.
  ModelConfig locked = mock_config(server, ApiProtocol::Anthropic);
  locked.api_key.clear();
  locked.api_key_locked = "dpapi:AAAA";
  auto r = api_chat(locked, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), usable_api_key(locked).error().full_text());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ClientTest, HugeOrHostileRepliesGiveErrors) {
  // 32 MiB through loopback takes seconds on a busy machine: the cap must end it, not
  // the time-out.
  ScopedApiTimings slow_transfer(std::chrono::milliseconds(60000 * SANITIZER_SLOWDOWN));
  auto cfg = mock_config(server, ApiProtocol::Anthropic);
  const std::string path = "/v1/messages";

  // 10 bytes more than 33554432. The blanks are not valid JSON either, so the error about the size
  // shows that the cap acts before the body is parsed.
  server.enqueue(path, ScriptedResponse::raw(200, std::string((size_t{32} << 20) + 10, ' '), "application/json"));
  auto r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "请求失败: 响应体超过 32 MiB 上限");

  // The brackets are balanced and the text is valid JSON, so only the limit on depth can refuse
  // it.
  server.enqueue(path,
                 ScriptedResponse::raw(200, std::string(100000, '[') + std::string(100000, ']'), "application/json"));
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "响应不是合法 JSON: nesting deeper than 256 levels");

  server.enqueue(path, ScriptedResponse::raw(200, "", "application/json"));
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "响应不是合法 JSON");
  EXPECT_EQ(r.error().causes.size(), 1u) << r.error().full_text();  // the parser's own text

  // A server that echoes the key never gets it into the error text.
  server.enqueue(path, ScriptedResponse::json(401, {{"error", "invalid key sk-test-key-123"}}));
  r = api_chat(cfg, "m", {}, {chat_part::Text{"hi"}}, false, 0);
  ASSERT_FALSE(r);
  // The key set by mock_config is masked in the quoted body, and the rest of the server's message
  // stays readable.
  EXPECT_EQ(r.error().full_text(), R"(API 错误 401 Unauthorized: {"error":"invalid key ****"})");
}

// ---------------------------------------------------------------------------------
// Shared-session history

TEST_F(ClientTest, SharedHistoryIsExtendedAndTrimmed) {
  auto cfg = mock_config(server, ApiProtocol::Openai);
  const std::string path = "/chat/completions";

  // No history: none comes back, the exchange is set.
  auto r = api_chat_text(cfg, "q0", std::nullopt, false, 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->history);
  ASSERT_TRUE(r->exchange);
  EXPECT_EQ(*r->exchange, (std::pair<std::string, std::string>("q0", "mock reply")));

  // Four messages totalling 70000 bytes: the oldest pair goes once the new pair is in.
  std::vector<ApiMessage> h{{"user", std::string(40000, 'a')},
                            {"assistant", std::string(10000, 'b')},
                            {"user", std::string(10000, 'c')},
                            {"assistant", std::string(10000, 'd')}};
  server.enqueue(path, ScriptedResponse::openai_text("new answer"));
  r = api_chat_text(cfg, "new question", h, false, 0);
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_TRUE(r->history);
  // With the new pair the history comes to 70022 bytes, which is over the limit. Dropping the
  // first pair takes away 50000 and leaves 20022, so one old pair and the new one remain. Messages
  // go in pairs, which keeps a question at the front.
  ASSERT_EQ(r->history->size(), 4u);
  EXPECT_EQ((*r->history)[0].text, std::string(10000, 'c'));
  EXPECT_EQ((*r->history)[2], (ApiMessage{"user", "new question"}));
  EXPECT_EQ((*r->history)[3], (ApiMessage{"assistant", "new answer"}));
  // The request carried the whole history before trimming.
  auto sent = server.requests().back().json();
  // Four old messages and the new question. Trimming affects only what is handed back for the next
  // turn.
  EXPECT_EQ(sent["messages"].size(), 5u);

  // A single exchange larger than the limit stays on its own.
  server.enqueue(path, ScriptedResponse::openai_text(std::string(70000, 'z')));
  r = api_chat_with_image(cfg, "look", {PNG_MAGIC}, std::vector<ApiMessage>{}, false, 0);
  ASSERT_TRUE(r);
  // The newest exchange is kept even if it is too large by itself; otherwise the next turn would
  // have no context at all.
  ASSERT_EQ(r->history->size(), 2u);
  EXPECT_EQ((*r->history)[0].text, "look\n（本轮附带 1 张图片，历史记录中不含图片本体）");
  // The exchange holds the text with the note about the picture, the same as the history, and not
  // the bare prompt.
  EXPECT_EQ(r->exchange->first, (*r->history)[0].text);
}

TEST_F(ClientTest, ImageFileIsReadWhole) {
  TempDir dir;
  auto cfg = mock_config(server, ApiProtocol::Anthropic);
  auto file = dir.path() / "shot.gif";
  // The signature and a few more bytes are enough, because the client does not decode the picture.
  write_all(file, "GIF89a-tiny");
  auto r = api_chat_with_image_file(cfg, "describe", file.string(), std::nullopt, false, 0);
  ASSERT_TRUE(r) << r.error().full_text();
  auto body = server.requests().back().json();
  EXPECT_EQ(body["model"], "vision-model");
  // Part 0 is the prompt and part 1 the picture.
  EXPECT_EQ(body["messages"][0]["content"][1]["source"]["media_type"], "image/gif");

  r = api_chat_with_image_file(cfg, "describe", (dir.path() / "missing.png").string(), std::vector<ApiMessage>{}, false,
                               0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("missing.png"), std::string::npos);
  // Still the one request from the first call: a file that cannot be read ends the call before
  // anything is sent, and the error names the file.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace

namespace {

TEST(ClientBody, LargePicturesAndLookalikeTextStayExact) {
  std::string big(3 << 20, '\0');
  // i * 131 alone would repeat every 256 bytes. Adding i >> 9 shifts the pattern every 512 bytes,
  // so a lost or swapped block changes the result. The data starts with a zero byte, matches no
  // known signature and is therefore sent as PNG.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  // The quotes and the line break in the text need escaping in JSON and must come back unchanged,
  // with the large picture right behind them.
  std::vector<ChatPart> parts{chat_part::Text{"vorrel-image-0123456789abcdef-1 \"quoted\"\n"}, chat_part::Image{big},
                              chat_part::Image{JPEG_HEAD}};
  for (auto protocol : {ApiProtocol::Anthropic, ApiProtocol::Openai}) {
    // The body is parsed again before it is compared, so this test fixes the values and not the
    // layout. With no history, the turn is message 0.
    auto body = nlohmann::json::parse(build_chat_body(protocol, "m", {}, parts, false));
    const auto& content = body["messages"][0]["content"];
    EXPECT_EQ(content[0]["text"], "vorrel-image-0123456789abcdef-1 \"quoted\"\n");
    if (protocol == ApiProtocol::Anthropic) {
      // 3145728 bytes become 4194304 base64 characters without padding. The whole string is
      // compared, so a single wrong character anywhere fails the test.
      EXPECT_EQ(content[1]["source"]["data"], base64_encode(std::string_view(big)));
      EXPECT_EQ(content[2]["source"]["data"], "/9j/");
    } else {
      EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64," + base64_encode(std::string_view(big)));
      EXPECT_EQ(content[2]["image_url"]["url"], "data:image/jpeg;base64,/9j/");
    }
  }
}

}  // namespace
