// The agent session and its loop against the loopback mock model server.
#include "ai/agent/agent.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>

#include "ai/agent/agent_test_util.h"
#include "ai/api/api_test_util.h"
#include "ai/session/handle.h"
#include "base/thread.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Replies are queued on the mock server under this path and are handed out in the order they were
// queued, so a test must queue them in the order its requests will come.
const std::string MESSAGES = "/v1/messages";

// One line per event, enough to compare whole sequences.
std::string describe(const SessionEvent& ev) {
  // A missing brief is written as "-", which keeps it apart from an empty one: a call of Nope
  // without a brief reads "ToolUse:toolu_2/Nope/-". Kinds without a branch become "other", so an
  // unexpected event still shows up in a compared sequence instead of vanishing.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, session_event::Text>) return "Text:" + e.text;
        if constexpr (std::is_same_v<T, session_event::Thinking>) return "Thinking:" + e.text;
        if constexpr (std::is_same_v<T, session_event::ToolUse>)
          return "ToolUse:" + e.id + "/" + e.name + "/" + e.brief.value_or("-");
        if constexpr (std::is_same_v<T, session_event::ToolResult>)
          return "ToolResult:" + e.id + "/" + e.text + (e.is_error ? "/error" : "");
        if constexpr (std::is_same_v<T, session_event::PermissionRequest>)
          return "Permission:" + e.tool + "/" + e.description + (e.dangerous ? "/dangerous" : "");
        if constexpr (std::is_same_v<T, session_event::Exited>) return "Exited:" + e.text;
        return "other";
      },
      ev);
}

using Answer = std::function<std::optional<json>(const session_event::PermissionRequest&)>;

// What one turn gave. A test compares error() or text(), and each is empty when the other applies,
// so a turn that ended the wrong way fails the comparison with "" as its actual value instead of
// reading an absent result.
struct Turn {
  std::vector<std::string> events;
  // Starts as a failure so that a turn whose Final never came cannot pass for a successful one
  // with an empty answer.
  Result<RunOutcome> final = fail("no final event");
  std::string error() const { return final ? "" : final.error().full_text(); }
  std::string text() const { return final ? final->text : ""; }
};

json tool_use(const std::string& id, const std::string& name, json input) {
  return anthropic_tool_use_block(id, name, std::move(input));
}

// Fixture for tests that play a session against scripted replies. The usual order is: adjust
// `settings`, call start(), queue replies, run a turn, then look at the events, the folder and the
// recorded requests. Settings are handed over in start(), so a test that needs other values for a
// second session changes them and starts again.
class AgentTest : public ::testing::Test {
 protected:
  MockModelServer server;
  ScopedApiTimings timings;
  AgentFolders f;
  AgentSettings settings;

  void SetUp() override {
    settings.config = mock_config(server, ApiProtocol::Anthropic);
    settings.workspace = f.ws;
    settings.dirs = {f.granted};
    // With this on, file writes run without a question, so most tests need no answer function.
    // Tests about permissions turn it off. Dangerous shell commands still ask while it is on.
    settings.auto_approve = true;
  }

  void script(ScriptedResponse r) { server.enqueue(MESSAGES, std::move(r)); }
  // Queues one model reply. A `stop` of nullopt and one of "" are different cases: the first ends
  // the turn normally, the second is an unknown stop reason (see FinalStopReasons).
  void reply(std::vector<json> content, std::optional<std::string> stop) {
    script(anthropic_reply(content, std::move(stop)));
  }

  // Returns a value, so gtest's ASSERT macros, which need a void function, cannot be used here. A
  // session that fails to start is reported and then aborts the whole test process, since there is
  // nothing to return.
  AgentStart start() {
    auto s = start_agent(settings);
    if (!s) {
      ADD_FAILURE() << s.error().full_text();
      std::abort();
    }
    return std::move(*s);
  }

  // Sends a turn and collects its events up to its Final, answering permission
  // requests with `answer`.
  static Turn run_turn(AgentStart& a, const std::string& text, const Answer& answer = {}) {
    a.handle.commands.send(session_command::UserTurn{text});
    return collect(a, answer);
  }
  // Reads events up to and including one Final, so calling it twice reads two turns that were sent
  // beforehand. It is separate from run_turn() for tests that act between sending a turn and
  // reading its end. The 30 s limit applies to each event, not to the whole turn.
  static Turn collect(AgentStart& a, const Answer& answer = {}) {
    Turn t;
    for (;;) {
      auto ev = a.events.recv_for(30s);
      if (!ev) {
        ADD_FAILURE() << "no Final";
        return t;
      }
      // The Final goes into `final` and not into `events`, so an expected event list ends with the
      // last event before it.
      if (auto* fin = std::get_if<session_event::Final>(&*ev)) {
        t.final = fin->result;
        return t;
      }
      t.events.push_back(describe(*ev));
      // The request is recorded whether or not it gets a reply. An `answer` that returns nullopt
      // sends nothing and leaves the session waiting, which the interrupt test relies on.
      if (auto* p = std::get_if<session_event::PermissionRequest>(&*ev); p && answer) {
        if (auto r = answer(*p)) a.handle.replies.send({p->request_id, *r});
      }
    }
  }

  // `request` counts from 0 since the server's list was last cleared, across all sessions of the
  // test. An index past the end gives a null value, whose size is 0, so a size check fails cleanly
  // instead of reading out of bounds.
  json messages_of(size_t request) {
    auto reqs = server.requests();
    if (request >= reqs.size()) return json();
    return reqs[request].json()["messages"];
  }
};

// ---------------------------------------------------------------------------------
// Start

TEST_F(AgentTest, StartChecksTheProtocolFirstThenTheKey) {
  struct Case {
    ApiProtocol protocol;
    const char* key;
    const char* error;  // "" = starts
  };
  // The first row breaks both rules at once and must report the protocol, which proves the order
  // of the checks. The last row shows that a key of blanks counts as a key: only an empty one is
  // refused at the start.
  const Case cases[] = {
      {ApiProtocol::Openai, "", "API Agent 目前仅支持 Anthropic 协议（当前配置为 Openai）"},
      {ApiProtocol::Openai, "sk", "API Agent 目前仅支持 Anthropic 协议（当前配置为 Openai）"},
      {ApiProtocol::Anthropic, "", "未配置 API Key，请先在「设置」中填写"},
      {ApiProtocol::Anthropic, "   ", ""},
  };
  for (const auto& c : cases) {
    settings.config.protocol = c.protocol;
    settings.config.api_key = c.key;
    auto s = start_agent(settings);
    if (*c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().full_text(), c.error);
    } else {
      ASSERT_TRUE(s) << s.error().full_text();
      // The session's thread ends once its commands close; the test waits for that
      // (its events close last) rather than leaving it to race the process's exit.
      s->handle = {};
      while (s->events.recv_for(30s)) {
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// What goes on the wire

TEST_F(AgentTest, RequestBodiesInBothModesAndPicturesOnTheFirstTurnOnly) {
  // Just the leading bytes of each format, not whole pictures. `images` carries no type, so the
  // media_type in the expected body has to come from these bytes. The 8 PNG bytes give 12 base64
  // characters with one "=", the 3 JPEG bytes give 4 without padding.
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::string jpeg = "\xFF\xD8\xFF";
  settings.images = {png, jpeg};
  auto a = start();
  reply({anthropic_text_block("one")}, "end_turn");
  EXPECT_EQ(run_turn(a, "第一").text(), "one");
  reply({anthropic_text_block("two")}, "end_turn");
  EXPECT_EQ(run_turn(a, "第二").text(), "two");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-test-key-123");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  const std::string tools = agent_tools().dump();
  const std::string system = json(AGENT_SYSTEM_PROMPT).dump();
  // The expected body below is built from the prompt itself and would accept any wording. This
  // length, counted in bytes and not in characters, is what makes a changed prompt show up here.
  EXPECT_EQ(std::string(AGENT_SYSTEM_PROMPT).size(), 453u);
  // The whole body is compared as text, so an added or dropped field fails the test. This works
  // because nlohmann::json keeps object keys sorted: the literal must list them alphabetically,
  // from max_tokens to tools.
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":16000,"messages":[{"content":[{"text":"第一","type":"text"},)"
            R"({"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"/9j/","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"}],)"
            R"("model":"text-model","system":)" +
                system + R"(,"thinking":{"display":"summarized","type":"adaptive"},"tools":)" + tools + "}");
  auto second = reqs[1].json();
  // Three messages: the first user turn, the reply, the second user turn. The last holds nothing
  // but its text, so the pictures are not attached again.
  EXPECT_EQ(second["messages"].size(), 3u);
  EXPECT_EQ(second["messages"][2].dump(), R"({"content":[{"text":"第二","type":"text"}],"role":"user"})");
  EXPECT_EQ(second["messages"][1].dump(),
            json({{"content", json::array({anthropic_text_block("one")})}, {"role", "assistant"}}).dump());

  // Quick mode: low effort, no thinking; never a "stream" key.
  settings.quick = true;
  settings.images.clear();
  auto q = start();
  reply({anthropic_text_block("q")}, "end_turn");
  run_turn(q, "快");
  // The list still holds the two requests of session `a`, so the quick one is taken from the back.
  auto quick = server.requests().back().json();
  EXPECT_EQ(quick["output_config"].dump(), R"({"effort":"low"})");
  EXPECT_FALSE(quick.contains("thinking"));
  EXPECT_FALSE(quick.contains("stream"));
  EXPECT_FALSE(second.contains("output_config"));
  EXPECT_FALSE(second.contains("stream"));
}

// Covers both kinds of gap: between two steps of one turn (the Read call and the reply after it)
// and between two turns. That makes three requests in all.
TEST_F(AgentTest, ASessionHoldsNoConnectionOpenBetweenRequests) {
  write_all(f.ws / "in.txt", "x");
  auto a = start();
  reply({tool_use("toolu_1", "Read", {{"path", "in.txt"}})}, "tool_use");
  reply({anthropic_text_block("one")}, "end_turn");
  EXPECT_EQ(run_turn(a, "第一").text(), "one");
  reply({anthropic_text_block("two")}, "end_turn");
  EXPECT_EQ(run_turn(a, "第二").text(), "two");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(client_connection_open(reqs[i].remote_port));
    // A connection used twice would show the same client port twice, so pairwise different ports
    // mean a new connection for each request.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(reqs[i].remote_port, reqs[j].remote_port);
  }
}

// ---------------------------------------------------------------------------------
// The loop

TEST_F(AgentTest, AToolUsingTurnRunsToolsInOrderAndKeepsEveryBlock) {
  write_all(f.ws / "in.txt", "input text");
  auto search = anthropic_web_search_blocks("srvtoolu_1", "vorrel");
  // The empty thinking block is here on purpose: it produces no event, yet it must go back to the
  // model with the other blocks.
  const std::vector<json> first = {anthropic_thinking_block("想一想"), anthropic_thinking_block(""),
                                   anthropic_text_block("先看看"), tool_use("toolu_1", "Read", {{"path", "in.txt"}}),
                                   tool_use("toolu_2", "Write", {{"path", "out.txt"}, {"content", "result"}})};
  reply(first, "tool_use");
  reply({search[0], search[1], anthropic_text_block("  完成了  ")}, "end_turn");
  auto a = start();
  auto t = run_turn(a, "处理");
  EXPECT_EQ(t.text(), "完成了");
  const std::string written = "已写入 " + (f.ws / "out.txt").string();
  // Both ToolUse events come before the first ToolResult: the reply's blocks are reported first,
  // then the tools run in order. The web search blocks bring no event. The Text event keeps its
  // spaces, while the turn's answer above is trimmed.
  EXPECT_EQ(t.events, (std::vector<std::string>{
                          "Thinking:想一想",
                          "Text:先看看",
                          "ToolUse:toolu_1/Read/in.txt",
                          "ToolUse:toolu_2/Write/out.txt",
                          "ToolResult:toolu_1/input text",
                          "ToolResult:toolu_2/" + written,
                          "Text:  完成了  ",
                      }));
  EXPECT_EQ(read_all(f.ws / "out.txt"), "result");

  auto second = messages_of(1);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]["role"], "assistant");
  EXPECT_EQ(second[1]["content"], json(first));  // blocks go back exactly as received
  // The results of one reply travel together in a single user message, in the order of the calls,
  // each tied to its call by tool_use_id.
  EXPECT_EQ(
      second[2].dump(),
      json({{"content",
             json::array(
                 {{{"content", "input text"}, {"is_error", false}, {"tool_use_id", "toolu_1"}, {"type", "tool_result"}},
                  {{"content", written}, {"is_error", false}, {"tool_use_id", "toolu_2"}, {"type", "tool_result"}}})},
            {"role", "user"}})
          .dump());

  // The web search blocks stay in the history for the next turn.
  reply({anthropic_text_block("ok")}, "end_turn");
  run_turn(a, "下一轮");
  auto third = messages_of(2);
  // User, assistant with the tool calls, tool results, assistant with the search blocks, new user
  // turn: the search blocks are therefore in message 3.
  ASSERT_EQ(third.size(), 5u);
  EXPECT_EQ(third[3]["content"][0], search[0]);
  EXPECT_EQ(third[3]["content"][1], search[1]);
}

// Three calls in one reply: one that works, one with an unknown tool name, and one whose id and
// name are numbers and whose input is a string. Bad calls do not end the turn; each gets an error
// result and the model is asked again.
TEST_F(AgentTest, ToolResultEventsAreBriefTheModelGetsTheWholeText) {
  // Well above the 120 characters at which the event's text is cut, so the event and the result
  // sent to the model must differ.
  std::string long_text(300, 'z');
  write_all(f.ws / "long.txt", long_text);
  reply({tool_use("toolu_1", "Read", {{"path", "long.txt"}}),
         tool_use("toolu_2", "Nope", json::object()),
         {{"type", "tool_use"}, {"id", 7}, {"name", 8}, {"input", "x"}}},
        "tool_use");
  reply({anthropic_text_block("done")}, "end_turn");
  auto a = start();
  auto t = run_turn(a, "go");
  EXPECT_EQ(t.events[0], "ToolUse:toolu_1/Read/long.txt");
  EXPECT_EQ(t.events[1], "ToolUse:toolu_2/Nope/-");
  // A name that is not a string is shown as a general label in the ToolUse event, but as empty in
  // the error text further down. The id becomes empty in both events.
  EXPECT_EQ(t.events[2], "ToolUse:/工具/-");
  EXPECT_EQ(t.events[3], "ToolResult:toolu_1/" + truncate_chars(long_text, 120));
  EXPECT_EQ(t.events[4], "ToolResult:toolu_2/未知工具: Nope/error");
  EXPECT_EQ(t.events[5], "ToolResult:/未知工具: /error");
  auto results = messages_of(1)[2]["content"];
  EXPECT_EQ(results[0]["content"], long_text);
  EXPECT_EQ(results[2]["tool_use_id"], "");
}

TEST_F(AgentTest, FinalStopReasons) {
  struct Case {
    std::optional<std::string> stop;
    std::vector<json> content;
    std::string expect;  // the answer, or "!" and the error text
    bool appended;       // the reply joins the history
  };
  // A missing stop reason ends the turn like "end_turn". With an empty or blank text the turn
  // fails although the reply is kept, whereas a reply cut off, refused or stopped for an unknown
  // reason is dropped from the history.
  const Case cases[] = {
      {"end_turn", {anthropic_text_block("a"), anthropic_text_block("b")}, "ab", true},
      {std::nullopt, {anthropic_text_block(" no reason ")}, "no reason", true},
      {"end_turn", {}, "!任务未产出文本结果（可能只做了工具操作）", true},
      {"end_turn", {anthropic_text_block(" \n\t")}, "!任务未产出文本结果（可能只做了工具操作）", true},
      {"max_tokens", {anthropic_text_block("x")}, "!响应超出单轮长度上限（max_tokens），请简化任务或缩短输入", false},
      {"refusal", {anthropic_text_block("x")}, "!模型拒绝了该请求（安全策略）", false},
      {"stop_sequence", {anthropic_text_block("x")}, "!未知停止原因: stop_sequence", false},
      {"", {anthropic_text_block("x")}, "!未知停止原因: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop.value_or("(none)"));
    // Each case starts a new session on the same server. Clearing the list makes request 1 this
    // session's second turn.
    server.clear_requests();
    auto a = start();
    reply(c.content, c.stop);
    auto t = run_turn(a, "一");
    if (c.expect.starts_with("!")) {
      EXPECT_EQ(t.error(), c.expect.substr(1));
    } else {
      EXPECT_EQ(t.text(), c.expect);
    }
    reply({anthropic_text_block("fine")}, "end_turn");
    EXPECT_EQ(run_turn(a, "二").text(), "fine");
    auto next = messages_of(1);
    // A kept reply gives user, assistant, user. A dropped one gives user, user: the failed turn's
    // own message stays in the history.
    ASSERT_EQ(next.size(), c.appended ? 3u : 2u);
    if (c.appended) {
      EXPECT_EQ(next[1]["role"], "assistant");
    }
  }
}

// The first body is an array, the second an object whose content is a string and whose stop_reason
// is a number. Both are read as an empty reply without a stop reason; a number taken as a reason
// would give the "unknown stop reason" error instead.
TEST_F(AgentTest, AReplyBodyOfAnotherShapeCountsAsEmpty) {
  auto a = start();
  script(ScriptedResponse::json(200, json::array({1, 2})));
  EXPECT_EQ(run_turn(a, "x").error(), "任务未产出文本结果（可能只做了工具操作）");
  script(ScriptedResponse::json(200, {{"content", "text"}, {"stop_reason", 5}}));
  EXPECT_EQ(run_turn(a, "y").error(), "任务未产出文本结果（可能只做了工具操作）");
  reply({anthropic_text_block("z")}, "end_turn");
  run_turn(a, "z");
  // Even such a reply joins the history, as an assistant message with an empty content array.
  EXPECT_EQ(messages_of(2)[1]["content"], json::array());
}

// The turn takes three requests. Text from the tool step and the paused step is left out of the
// answer, which comes from the third reply alone.
TEST_F(AgentTest, OnlyTheLastReplyMakesTheAnswerAndPauseTurnContinues) {
  auto search = anthropic_web_search_blocks("srvtoolu_9", "q");
  reply({anthropic_text_block("早先的文字"), tool_use("toolu_1", "Read", {{"path", ""}})}, "tool_use");
  reply({anthropic_text_block("搜索中"), search[0]}, "pause_turn");
  reply({search[1], anthropic_text_block("最后")}, "end_turn");
  auto a = start();
  auto t = run_turn(a, "go");
  EXPECT_EQ(t.text(), "最后");
  ASSERT_EQ(server.request_count(), 3u);
  // After "pause_turn" the next request ends with the paused assistant message itself. No user
  // message is put between, so the model can carry on with the search whose first block it has
  // already sent.
  auto third = messages_of(2);
  ASSERT_EQ(third.size(), 4u);  // user, assistant, tool results, paused assistant
  EXPECT_EQ(third[3]["role"], "assistant");
  EXPECT_EQ(third[3]["content"][1], search[0]);

  // A "tool_use" reply without any tool call still adds both messages.
  reply({anthropic_text_block("hmm")}, "tool_use");
  reply({anthropic_text_block("ok")}, "end_turn");
  EXPECT_EQ(run_turn(a, "again").text(), "ok");
  // Requests 0 to 2 belong to the first turn and 3 is the one answered without a call, so 4 is the
  // first that carries the empty result message.
  auto last = messages_of(4);
  EXPECT_EQ(last.back(), (json{{"content", json::array()}, {"role", "user"}}));
}

// The limit is checked after the step's tools have run: the file is written and its result stored,
// but no second request goes out. That is what lets a later turn pick up the work.
TEST_F(AgentTest, TheStepLimitEndsATurnThatContinuesOnTheNext) {
  settings.agent_max_steps = 1;
  reply({tool_use("toolu_1", "Write", {{"path", "s.txt"}, {"content", "step"}})}, "tool_use");
  auto a = start();
  auto t = run_turn(a, "做");
  EXPECT_EQ(
      t.error(),
      "达到最大步数（1 步），任务未完成；可在「设置 → 内嵌 Agent」调大或设为 0 不限制，也可在对话中发送「继续」接着做");
  EXPECT_EQ(read_all(f.ws / "s.txt"), "step");
  EXPECT_EQ(server.request_count(), 1u);

  reply({anthropic_text_block("接着做完了")}, "end_turn");
  EXPECT_EQ(run_turn(a, "继续").text(), "接着做完了");
  auto next = messages_of(1);
  // User, assistant, tool result, new user turn. The stored result and the new text are two user
  // messages in a row, not merged into one.
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[2]["content"][0]["type"], "tool_result");
  EXPECT_EQ(next[3]["content"][0]["text"], "继续");
}

TEST_F(AgentTest, NoStepLimitRunsUntilAFinalStopReason) {
  settings.agent_max_steps = 0;
  // What the call with an empty path returns does not matter here; it just keeps the loop going.
  // 30 such replies and the final one make 31 requests.
  for (int i = 0; i < 30; ++i) reply({tool_use("toolu_" + std::to_string(i), "Read", {{"path", ""}})}, "tool_use");
  reply({anthropic_text_block("终于")}, "end_turn");
  auto a = start();
  EXPECT_EQ(run_turn(a, "go").text(), "终于");
  EXPECT_EQ(server.request_count(), 31u);
}

// ---------------------------------------------------------------------------------
// Requests and retries

TEST_F(AgentTest, RetriesWithDoublingWaitsOnlyForRetryableStatuses) {
  // Two retries mean three attempts at most, with a wait before the second and the third: 5000 ms,
  // then twice that.
  settings.agent_retries = 2;
  auto a = start();
  for (int i = 0; i < 3; ++i) script(ScriptedResponse::raw(503, "overloaded"));
  EXPECT_EQ(run_turn(a, "x").error(), "API 错误 503 Service Unavailable: overloaded");
  EXPECT_EQ(timings.waits(), (std::vector<std::chrono::milliseconds>{5000ms, 10000ms}));
  EXPECT_EQ(server.request_count(), 3u);

  // Every attempt of a step sends the same bytes.
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].body, reqs[2].body);

  server.clear_requests();
  script(ScriptedResponse::raw(429, "slow down"));
  reply({anthropic_text_block("ok")}, "end_turn");
  EXPECT_EQ(run_turn(a, "y").text(), "ok");
  EXPECT_EQ(server.request_count(), 2u);

  server.clear_requests();
  // A 400 is not retried. Its 600-character body is cut to 500 plus an ellipsis in the error.
  script(ScriptedResponse::raw(400, std::string(600, 'e')));
  EXPECT_EQ(run_turn(a, "z").error(), "API 错误 400 Bad Request: " + std::string(500, 'e') + "…");
  script(ScriptedResponse::raw(200, "not json"));
  EXPECT_TRUE(run_turn(a, "w").error().starts_with("响应非 JSON: ")) << server.request_count();
  // One request for the 400 and one for the 200 that was not JSON: an unreadable body is not
  // retried either.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(timings.waits().size(), 3u);  // nothing waited after the first round's two and the 429's one
}

TEST_F(AgentTest, TheErrorThatEndsATurnReachesTheSessionsReaderWithItsCause) {
  settings.agent_retries = 0;
  auto a = start();
  script(ScriptedResponse::raw(200, "not json"));
  auto t = run_turn(a, "x");
  ASSERT_FALSE(t.final);
  // full_text() joins the message and its causes with ": ". Here they are looked at separately, to
  // show that the parser's own text arrives as a cause and is not folded into the message.
  const Error& e = t.final.error();
  EXPECT_EQ(e.message, "响应非 JSON");
  ASSERT_EQ(e.causes.size(), 1u) << e.full_text();
  EXPECT_NE(e.causes[0].find("syntax error"), std::string::npos) << e.causes[0];
}

TEST_F(AgentTest, ATransportFailureNamesTheBodySizeAndTheTime) {
  settings.agent_retries = 1;
  // Started to obtain a base URL and stopped before the session uses it, so the request fails
  // without an HTTP status.
  MockModelServer gone;
  settings.config.base_url = gone.base_url();
  gone.stop();
  auto a = start();
  auto t = run_turn(a, "x");
  std::smatch m;
  // The match object keeps iterators into the searched string, so the text needs a variable of its
  // own; std::regex_match rejects a temporary here.
  const std::string err = t.error();
  // The pattern is matched byte by byte, so the non-ASCII characters may stand as plain sequences
  // or alternatives but not inside a bracket set.
  ASSERT_TRUE(std::regex_match(err, m, std::regex("请求失败: .+（请求体 ([0-9]+) 字节，耗时 [0-9.]+(s|ms|µs|ns)）")))
      << err;
  // One retry was allowed and one wait took place: a transport failure is retried like a 503.
  EXPECT_EQ(timings.waits().size(), 1u);
}

TEST_F(AgentTest, TheKeyNeverShowsInAnErrorText) {
  settings.agent_retries = 0;
  auto a = start();
  // The server echoes the key in its error body, the way it could reach the user. The text must
  // show "****" in its place.
  script(ScriptedResponse::raw(401, "invalid key sk-test-key-123"));
  auto t = run_turn(a, "x");
  EXPECT_EQ(t.error().find("sk-test-key-123"), std::string::npos) << t.error();
  EXPECT_NE(t.error().find("****"), std::string::npos);
}

TEST(FormatElapsed, LargestUnitWithTheDecimalsItNeeds) {
  using std::chrono::nanoseconds;
  // Rounded to three decimals, with trailing zeros dropped: 12.0345 s becomes 12.035s, and
  // 35.219938512 s becomes 35.220, shown as 35.22s.
  EXPECT_EQ(format_elapsed(nanoseconds(12'034'500'000)), "12.035s");
  EXPECT_EQ(format_elapsed(nanoseconds(35'219'938'512)), "35.22s");
  // Just under a second: 999.9996 ms rounds to 1000 ms, which must appear as 1s and not as 1000ms,
  // so rounding can move a value into the next unit.
  EXPECT_EQ(format_elapsed(nanoseconds(999'999'600)), "1s");
  EXPECT_EQ(format_elapsed(nanoseconds(850'000'000)), "850ms");
  EXPECT_EQ(format_elapsed(nanoseconds(1'500'000)), "1.5ms");
  EXPECT_EQ(format_elapsed(nanoseconds(3'000)), "3µs");
  EXPECT_EQ(format_elapsed(nanoseconds(2'000'000'000)), "2s");
  EXPECT_EQ(format_elapsed(nanoseconds(1'000'000'001)), "1s");
  EXPECT_EQ(format_elapsed(nanoseconds(7)), "7ns");
  EXPECT_EQ(format_elapsed(nanoseconds(0)), "0ns");
}

// ---------------------------------------------------------------------------------
// Permissions and interrupts

TEST_F(AgentTest, AskModeAllowDenyAndTimeOutOfAWrite) {
  settings.auto_approve = false;
  auto a = start();
  struct Case {
    json answer;
    const char* file;
    const char* result;
  };
  // An empty `result` marks the case in which the file is written. Both denials give the model the
  // same text, so the reason carried by the second one does not reach the tool result.
  const Case cases[] = {
      {allow_reply(), "allowed.txt", ""},
      {deny_reply(), "denied.txt", "操作被拒绝"},
      {deny_reply("用户超时未响应，自动拒绝"), "late.txt", "操作被拒绝"},
  };
  for (const auto& c : cases) {
    reply({tool_use("toolu_1", "Write", {{"path", c.file}, {"content", "c"}})}, "tool_use");
    reply({anthropic_text_block("ok")}, "end_turn");
    auto t = run_turn(a, "写", [&](const auto&) { return c.answer; });
    EXPECT_EQ(t.text(), "ok");
    ASSERT_GE(t.events.size(), 3u);
    // Event 0 is the ToolUse, so the question is event 1 and, after a denial, the result is event
    // 2.
    EXPECT_EQ(t.events[1], std::string("Permission:Write/写入文件: ") + c.file);
    bool written = *c.result == '\0';
    EXPECT_EQ(fs::exists(f.ws / c.file), written) << c.file;
    if (!written) {
      EXPECT_EQ(t.events[2], std::string("ToolResult:toolu_1/") + c.result + "/error");
    }
  }
}

TEST_F(AgentTest, AnInterruptDuringAPermissionWaitEndsTheTurnAndTheSessionGoesOn) {
  settings.auto_approve = false;
  auto a = start();
  reply({tool_use("toolu_1", "Edit", {{"path", "x"}, {"old_str", "a"}, {"new_str", "b"}})}, "tool_use");
  // Sets the flag and sends no reply, so nothing but the flag can end the wait.
  auto t = run_turn(a, "改", [&](const auto&) {
    a.handle.cancel->set();
    return std::nullopt;
  });
  EXPECT_EQ(t.error(), "已中断");
  // The flag is cleared by the next turn.
  reply({anthropic_text_block("again")}, "end_turn");
  EXPECT_EQ(run_turn(a, "再来").text(), "again");
  // Neither the interrupted reply nor a result joined the history.
  auto msgs = messages_of(1);
  // Two user messages and nothing between. A tool call kept in the history without its result
  // would leave the next request with an unmatched call.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["content"][0]["text"], "再来");
}

TEST_F(AgentTest, AnInterruptAmongToolCallsStopsBeforeTheNextOne) {
  settings.auto_approve = false;
  auto a = start();
  reply({tool_use("toolu_1", "Write", {{"path", "first.txt"}, {"content", "1"}}),
         tool_use("toolu_2", "Write", {{"path", "second.txt"}, {"content", "2"}})},
        "tool_use");
  // The flag is set before the first call is answered: whether the first call still
  // runs or its wait sees the flag, the second never runs.
  auto t = run_turn(a, "两步", [&](const auto&) -> std::optional<json> {
    a.handle.cancel->set();
    return allow_reply();
  });
  EXPECT_EQ(t.error(), "已中断");
  EXPECT_FALSE(fs::exists(f.ws / "second.txt"));
  // The second write must not even be asked about, since a question for it would mean that the
  // loop went past the interrupt.
  for (const auto& e : t.events) EXPECT_EQ(e.find("Permission:Write/写入文件: second.txt"), std::string::npos);

  reply({anthropic_text_block("next")}, "end_turn");
  run_turn(a, "下一轮");
  // Even if the first write did run, the interrupted step leaves neither its reply nor its results
  // in the history.
  EXPECT_EQ(messages_of(1).size(), 2u);
}

// Tries both ways of interrupting while no turn runs, the flag and the command. Neither may carry
// over into the turn sent after them.
TEST_F(AgentTest, AnInterruptBetweenTurnsHasNoEffect) {
  auto a = start();
  a.handle.cancel->set();
  a.handle.commands.send(session_command::Interrupt{});
  reply({anthropic_text_block("fine")}, "end_turn");
  EXPECT_EQ(run_turn(a, "x").text(), "fine");
}

// A reply that never comes: the stop ends the request itself, not the step after it.
ScriptedResponse never_answered() {
  ScriptedResponse r = anthropic_reply({anthropic_text_block("too late")}, "end_turn");
  // Far longer than the 10 s the callers allow, so a turn that ends in time was ended by the stop
  // and not by the reply.
  r.delay = 60s;
  return r;
}

TEST_F(AgentTest, AStopEndsTheModelRequestInFlightAndTheSessionGoesOn) {
  auto a = start();
  script(never_answered());
  a.handle.commands.send(session_command::UserTurn{"慢"});
  // The stop must come after the request has arrived. Set earlier, the flag could be cleared by
  // the start of the turn, and the test would then wait for the slow reply.
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  const auto t0 = std::chrono::steady_clock::now();
  // The handle is built from copies that share the channels and the flag of `a`, so `a` stays
  // usable for the next turn.
  interrupt_session(SessionHandle(session_handle::Agent{a.handle.commands, a.handle.replies, a.handle.cancel}));
  Turn t = collect(a);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(t.error(), "已中断");
  EXPECT_EQ(server.request_count(), 1u) << "an interrupted request is not tried again";
  reply({anthropic_text_block("next")}, "end_turn");
  EXPECT_EQ(run_turn(a, "再来").text(), "next");
}

// The quit stops the session's thread: the turn in flight ends as interrupted, and the
// session ends although the App still holds its handle.
TEST_F(AgentTest, TheQuitEndsATurnInFlightAndTheSession) {
  // Wires the channels by hand instead of calling start(), because the test needs the stop source
  // whose token the session watches.
  auto [event_tx, event_rx] = make_channel<SessionEvent>();
  auto [command_tx, command_rx] = make_channel<SessionCommand>();
  auto [reply_tx, reply_rx] = make_channel<PermissionReply>();
  auto cancel = std::make_shared<CancelFlag>();
  std::stop_source quit;
  // The session's ends of the channels are moved into the thread, while the sending ends stay
  // here. The session therefore cannot end because its commands closed, which leaves the quit as
  // the cause. `settings` and `cancel` are captured by reference and must outlive the thread.
  auto thread = spawn_thread("agent_session", [&, commands = std::move(command_rx), replies = std::move(reply_rx),
                                               events = std::move(event_tx)]() mutable {
    agent_session_thread(std::move(commands), std::move(events), std::move(replies), settings, cancel,
                         quit.get_token());
  });
  ASSERT_TRUE(thread);
  script(never_answered());
  command_tx.send(session_command::UserTurn{"慢"});
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  const auto t0 = std::chrono::steady_clock::now();
  quit.request_stop();
  auto fin = next_event_of<session_event::Final>(event_rx);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->result, fail("已中断"));
  auto exited = next_event_of<session_event::Exited>(event_rx);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->text, "会话已关闭");
  thread->join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // A turn sent to a stopped session is not run.
  command_tx.send(session_command::UserTurn{"later"});
  // The thread has been joined by now, so nothing is left that could still send a request after
  // this check.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(AgentTest, ShellCommandsAskByModeAndDangerAndAlwaysInRuleStartedRuns) {
  struct Case {
    bool auto_approve;
    bool rule_started;
    const char* command;
    const char* permission;  // "" = runs without asking
  };
  // In ask mode a dangerous command is asked like the others and carries no mark. With
  // auto-approval on, the question comes because of the danger and is marked. A rule-started run
  // asks in both modes and adds the note, even for a harmless echo.
  const Case cases[] = {
      {false, false, "echo hi", "Permission:Bash/执行命令: echo hi"},
      {false, false, "rm -rf x", "Permission:Bash/执行命令: rm -rf x"},
      {true, false, "rm -rf x", "Permission:Bash/执行命令: rm -rf x/dangerous"},
      {true, true, "echo hi",
       "Permission:Bash/执行命令: echo hi\n（此任务由自动规则在新复制的内容上启动，命令一律先询问）"},
      {true, true, "rm -rf x",
       "Permission:Bash/执行命令: rm -rf x\n（此任务由自动规则在新复制的内容上启动，命令一律先询问）/dangerous"},
      {false, true, "echo hi",
       "Permission:Bash/执行命令: echo hi\n（此任务由自动规则在新复制的内容上启动，命令一律先询问）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    settings.auto_approve = c.auto_approve;
    settings.rule_started = c.rule_started;
    auto a = start();
    reply({tool_use("toolu_1", "Bash", {{"command", c.command}})}, "tool_use");
    reply({anthropic_text_block("ok")}, "end_turn");
    // Each question is denied, so none of the listed commands is executed, the rm ones included.
    auto t = run_turn(a, "run", [](const auto&) { return deny_reply(); });
    ASSERT_GE(t.events.size(), 3u);
    EXPECT_EQ(t.events[1], c.permission);
    EXPECT_EQ(t.events[2], "ToolResult:toolu_1/命令被拒绝/error");
  }
}

TEST_F(AgentTest, LongCommandsAreCutInTheQuestion) {
  settings.auto_approve = false;
  auto a = start();
  // 205 characters with "echo ", so the question must cut it at 120.
  std::string cmd = "echo " + std::string(200, 'c');
  reply({tool_use("toolu_1", "Bash", {{"command", cmd}})}, "tool_use");
  reply({anthropic_text_block("ok")}, "end_turn");
  auto t = run_turn(a, "run", [](const auto&) { return deny_reply(); });
  EXPECT_EQ(t.events[1], "Permission:Bash/执行命令: " + truncate_chars(cmd, 120));
}

// ---------------------------------------------------------------------------------
// The session

TEST_F(AgentTest, TurnsRunOneAfterAnotherAndRepliesCommandsAreIgnored) {
  auto a = start();
  reply({anthropic_text_block("一")}, "end_turn");
  reply({anthropic_text_block("二")}, "end_turn");
  a.handle.commands.send(session_command::UserTurn{"first"});
  // Permission answers travel on the handle's `replies` channel. One sent as a command, as here,
  // is passed over and must not disturb the turn queued behind it.
  a.handle.commands.send(session_command::Reply{"perm-1", allow_reply()});
  a.handle.commands.send(session_command::UserTurn{"second"});
  EXPECT_EQ(collect(a).text(), "一");
  EXPECT_EQ(collect(a).text(), "二");
  // User, first reply, second user turn: the second request was built after the first turn had
  // finished, although both turns were sent at once.
  EXPECT_EQ(messages_of(1).size(), 3u);
}

TEST_F(AgentTest, DroppingTheHandleLetsTheTurnFinishThenTheSessionExits) {
  auto a = start();
  // The reply waits until the handle is gone, so the turn is surely in flight then.
  std::promise<void> dropped;
  // A shared future, because the responder lambda that holds it has to be copyable and a plain
  // future is not.
  std::shared_future<void> handle_gone = dropped.get_future().share();
  // Frees the waiting responder if an ASSERT leaves the test early, since the server could
  // otherwise stay blocked in it. On the normal path the value is already set, and the second
  // set_value() throws the future_error caught here.
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release{dropped};
  ScriptedResponse slow;
  slow.responder = [handle_gone](const RecordedRequest&) {
    handle_gone.wait();
    return anthropic_reply({anthropic_text_block("慢")}, "end_turn");
  };
  script(std::move(slow));
  a.handle.commands.send(session_command::UserTurn{"x"});
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  // Assigning an empty handle drops its senders, which is how the session learns that no more
  // commands will come.
  a.handle = session_handle::Agent{};
  dropped.set_value();
  auto fin = next_event_of<session_event::Final>(a.events);
  ASSERT_TRUE(fin);
  ASSERT_TRUE(fin->result);
  EXPECT_EQ(fin->result->text, "慢");
  auto exited = next_event_of<session_event::Exited>(a.events);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->text, "会话已关闭");
  EXPECT_FALSE(a.events.recv_for(5s));  // the thread let go of the channel
  // Tells a closed channel from one that was merely quiet for 5 s, as recv_for() returns nothing
  // in both cases.
  EXPECT_TRUE(a.events.senders_gone());
}

TEST_F(AgentTest, DroppingTheHandleDuringAPermissionWaitClosesTheTurn) {
  settings.auto_approve = false;
  auto a = start();
  reply({tool_use("toolu_1", "Write", {{"path", "w.txt"}, {"content", "w"}})}, "tool_use");
  a.handle.commands.send(session_command::UserTurn{"x"});
  // Waits for the question so that the handle is surely dropped during the wait and not before the
  // tool call.
  ASSERT_TRUE(next_event_of<session_event::PermissionRequest>(a.events));
  a.handle = session_handle::Agent{};
  auto fin = next_event_of<session_event::Final>(a.events);
  ASSERT_TRUE(fin);
  ASSERT_FALSE(fin->result);
  // Closed, not interrupted: with the handle gone no answer can come, so this turn ends at once,
  // unlike a model request in flight, which is allowed to finish.
  EXPECT_EQ(fin->result.error().full_text(), "会话已关闭");
  auto exited = next_event_of<session_event::Exited>(a.events);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->text, "会话已关闭");
  EXPECT_FALSE(fs::exists(f.ws / "w.txt"));
}

}  // namespace
