// Claude Code itself, driven through its stream-json protocol against the loopback
// mock model server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../config/env_var.h"
#include "ai/cli/claude_session.h"
#include "ai/cli/cli_run.h"
#include "cli_test_util.h"
#include "peer_env.h"
#include "platform/linux/process_linux.h"
#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
namespace ev = session_event;
using nlohmann::json;

namespace {

// A distinctive text, so that a search through the files of a run doesn't hit it by chance.
constexpr const char* KEY = "sk-peer-7f3a9c1e-KEY";
constexpr const char* MODEL = "claude-sonnet-4-5";

// The main request of a turn is the one that offers tools; anything else (a title,
// a summary) gets plain text.
bool is_turn_request(const json& body) { return body.contains("tools") && !body["tools"].empty(); }

// One Claude Code session with its own data folder, environment and mock server. Members are
// destroyed in reverse order, so the folder, the variables and the server outlast the session. A
// test scripts the server with on_turn, calls start, then takes turns sending commands and reading
// events.
struct ClaudePeer {
  test::TempDataDir env;
  test::PeerEnv peer_env;
  test::MockModelServer mock;
  platform::LinuxProcesses procs;
  std::filesystem::path ws = env.path() / "workspace" / "1";
  std::optional<ClaudeProcess> session;

  ClaudePeer() {
    std::filesystem::create_directories(ws);
    // Answers every request until on_turn replaces it, so a test without a script gets "mock
    // reply".
    mock.set_fallback(test::ScriptedResponse::anthropic_stream("mock reply"));
  }
  // Ends the session the way the App does (dropping its handle) and waits for its reader.
  ~ClaudePeer() {
    if (!session) return;
    { session_handle::ClaudeCode handle(std::move(session->commands), std::move(session->child)); }
    // Each wait is bounded at 60 seconds. The members, and with them the data folder and the
    // server, go only after this loop.
    while (session->events.recv_for(std::chrono::seconds(60))) {
    }
  }
  ModelConfig model() const {
    ModelConfig m;
    m.name = "peer";
    m.protocol = ApiProtocol::Anthropic;
    m.base_url = mock.base_url();
    m.api_key = KEY;
    m.model = MODEL;
    return m;
  }
  // Answers every turn request with `reply(body)`.
  void on_turn(std::function<test::ScriptedResponse(const json&)> reply) {
    // The reply is worked out for each request, because it depends on what the body already holds,
    // such as tool results. Requests that offer no tools get plain text, since a scripted tool
    // call would make no sense there. `reply` is captured by value as the responder outlives this
    // call.
    test::ScriptedResponse r;
    r.responder = [reply](const test::RecordedRequest& req) {
      auto body = req.json();
      if (!is_turn_request(body)) return test::ScriptedResponse::anthropic_stream("side reply");
      return reply(body);
    };
    mock.set_fallback(r);
  }
  // Workspace, command, settings path and environment are always filled in here, so callers set
  // only the other fields, such as resume_id. It returns void because the ASSERT macros need that.
  void start(ClaudeSessionStart s = {}) {
    // Starting again replaces the old session. The inner block destroys the handle, and so ends
    // that session, before its remaining parts are reset.
    if (session) {
      { session_handle::ClaudeCode old(std::move(session->commands), std::move(session->child)); }
      session.reset();
    }
    auto m = model();
    // The file has to exist before the spawn, which is given its path. File and environment are
    // made from the same model, so they agree.
    auto settings = write_claude_settings(m);
    ASSERT_TRUE(settings) << settings.error().full_text();
    s.workspace = ws;
    s.claude_command = test::peer_program("claude");
    s.settings_path = *settings;
    s.extra_env = claude_settings_env(m);
    auto started = spawn_claude_session(procs, s);
    ASSERT_TRUE(started) << started.error().full_text();
    session = std::move(*started);
  }
  void send(SessionCommand c) { session->commands.send(std::move(c)); }
  // Events up to and including the first one of type T; fails the test on a time-out.
  template <class T>
  std::optional<T> until() {
    // Events passed over on the way are lost, so a test must ask for them in the order they
    // arrive: the session id before the permission request, and that before the final result. The
    // 240 seconds apply to each event, not to the whole wait.
    while (auto e = test::next_event(session->events, std::chrono::seconds(240))) {
      // Tested before the exit check, so that until<ev::Exited>() returns the exit as a hit
      // instead of failing on it.
      if (auto* hit = std::get_if<T>(&*e)) return *hit;
      if (std::holds_alternative<ev::Exited>(*e)) {
        ADD_FAILURE() << "session ended: " << std::get<ev::Exited>(*e).text;
        return std::nullopt;
      }
    }
    ADD_FAILURE() << "no such event in time";
    return std::nullopt;
  }
  // Folds each outcome into one string to compare: the answer, "error: ..." for a failed turn, or
  // "(none)" when until() gave up and has already failed the test.
  std::string final_text() {
    auto f = until<ev::Final>();
    if (!f) return "(none)";
    if (f->result) return f->result->text;
    return "error: " + f->result.error().full_text();
  }
  // Closes the input; the program ends by itself.
  std::string finish() {
    // Nothing can be sent after this until start() makes a new session. `session` itself stays
    // set, so its events can still be read below.
    session->commands = Sender<SessionCommand>();
    auto e = until<ev::Exited>();
    return e ? e->text : "";
  }
  // Each request to the model carries the conversation so far, so tests look at back() for the
  // latest tool results and messages.
  std::vector<json> turn_requests() {
    std::vector<json> out;
    for (const auto& r : mock.requests()) {
      auto b = r.json();
      if (is_turn_request(b)) out.push_back(b);
    }
    return out;
  }
};

// The request itself tells the step: without tool results it is the first call and gets the tool
// use; once the program has sent a result back, the text ends the turn. This works for one tool
// call per conversation, because old results stay in the history.
test::ScriptedResponse tool_then_text(const json& body, const json& tool_use, const std::string& text) {
  if (test::request_tool_results(body).empty()) return test::anthropic_stream_blocks({tool_use}, "tool_use");
  return test::anthropic_stream_blocks({{{"type", "text"}, {"text", text}}}, "end_turn");
}

// Tests also pass its "input" back when they allow the call, so the write that runs is the one
// that was asked for. Two calls in one session need different ids, as a result is matched to its
// call by id.
json write_call(const std::filesystem::path& file, const std::string& id = "toolu_w1") {
  return {{"type", "tool_use"},
          {"id", id},
          {"name", "Write"},
          {"input", {{"file_path", file.string()}, {"content", "hello\n"}}}};
}

// The tool runs with updatedInput, so handing over the original input approves the call unchanged.
json allow(const ev::PermissionRequest&, const json& input) { return {{"behavior", "allow"}, {"updatedInput", input}}; }

}  // namespace

TEST(PeerClaude, WritePermissionAllowed) {
  ClaudePeer p;
  auto file = p.ws / "allowed.txt";
  p.on_turn([file](const json& body) { return tool_then_text(body, write_call(file), "written"); });
  p.start();
  p.send(session_command::UserTurn{"write the file"});
  // Must be read before the permission request, because until() would otherwise drop it.
  auto sid = p.until<ev::SessionId>();
  ASSERT_TRUE(sid);
  auto ask = p.until<ev::PermissionRequest>();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->tool, "Write");
  EXPECT_EQ(ask->brief, file.string());
  p.send(session_command::Reply{ask->request_id, allow(*ask, write_call(file)["input"])});
  EXPECT_EQ(p.final_text(), "written");
  EXPECT_EQ(test::read_all(file), "hello\n");
  auto results = test::request_tool_results(p.turn_requests().back());
  ASSERT_EQ(results.size(), 1u);
  // is_error may be absent on success, hence the default.
  EXPECT_FALSE(results[0].value("is_error", false));
  EXPECT_EQ(p.finish(), "进程退出（代码 0）");
}

TEST(PeerClaude, WritePermissionDenied) {
  ClaudePeer p;
  auto file = p.ws / "denied.txt";
  p.on_turn([file](const json& body) { return tool_then_text(body, write_call(file), "not written"); });
  p.start();
  p.send(session_command::UserTurn{"write the file"});
  auto ask = p.until<ev::PermissionRequest>();
  ASSERT_TRUE(ask);
  p.send(session_command::Reply{ask->request_id, {{"behavior", "deny"}, {"message", "用户拒绝了"}}});
  EXPECT_EQ(p.final_text(), "not written");
  EXPECT_FALSE(std::filesystem::exists(file));
  auto results = test::request_tool_results(p.turn_requests().back());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].value("is_error", false));
  // The reason given with the denial must reach the model as part of the tool's result.
  EXPECT_NE(results[0].dump().find("用户拒绝了"), std::string::npos) << results[0].dump();
}

TEST(PeerClaude, AllowWithSuggestedPermissionStopsLaterQuestions) {
  ClaudePeer p;
  auto first = p.ws / "first.txt", second = p.ws / "second.txt";
  p.on_turn([first, second](const json& body) {
    std::string all = body["messages"].dump();
    // The history grows with each request, so the turn is recognised by the second prompt and its
    // result by the tool id. Checking for just any tool result would fail in turn two: the one for
    // toolu_w1 is already there, and the text would come without a second Write.
    bool second_turn = all.find("write the second file") != std::string::npos;
    std::string id = second_turn ? "toolu_w2" : "toolu_w1";
    // Each turn calls Write once, then answers once its result has come back.
    if (all.find("\"tool_use_id\":\"" + id + "\"") != std::string::npos)
      return test::anthropic_stream_blocks({{{"type", "text"}, {"text", "ok"}}}, "end_turn");
    return test::anthropic_stream_blocks({write_call(second_turn ? second : first, id)}, "tool_use");
  });
  p.start();
  p.send(session_command::UserTurn{"write the first file"});
  auto ask = p.until<ev::PermissionRequest>();
  ASSERT_TRUE(ask);
  ASSERT_FALSE(ask->suggestions.empty());
  EXPECT_EQ(ask->suggestions[0].label, "本会话不再询问（acceptEdits）");
  json reply = allow(*ask, write_call(first)["input"]);
  // The suggestion goes back as it was received. It is what covers the later Write; a plain allow
  // answers one request.
  reply["updatedPermissions"] = json::array({ask->suggestions[0].value});
  p.send(session_command::Reply{ask->request_id, reply});
  EXPECT_EQ(p.final_text(), "ok");
  // The next Write of the session runs without a question.
  p.send(session_command::UserTurn{"write the second file"});
  // Read by hand, since until<ev::Final>() would silently skip a permission request, the very
  // event that must not come.
  while (auto e = test::next_event(p.session->events, std::chrono::seconds(240))) {
    ASSERT_FALSE(std::holds_alternative<ev::PermissionRequest>(*e)) << "asked again";
    if (std::holds_alternative<ev::Final>(*e)) break;
  }
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
}

// Auto mode with a granted folder beside the workspace: the program takes both
// arguments, and a Write into that folder is answered (allowed if it still asks).
TEST(PeerClaude, AutoModeWritesIntoAGrantedFolder) {
  ClaudePeer p;
  // Lies outside the workspace, and the space in its name checks that the path arrives as one
  // argument.
  auto granted = p.env.path() / "granted dir";
  std::filesystem::create_directories(granted);
  auto file = granted / "auto.txt";
  p.on_turn([file](const json& body) { return tool_then_text(body, write_call(file), "done"); });
  p.start({.dirs = {granted}, .auto_approve = true});
  p.send(session_command::UserTurn{"write the file"});
  std::string final_text = "(none)";
  // A question may or may not come, so both are handled; until<ev::PermissionRequest>() would fail
  // the test when none does.
  while (auto e = test::next_event(p.session->events, std::chrono::seconds(240))) {
    if (auto* ask = std::get_if<ev::PermissionRequest>(&*e)) {
      p.send(session_command::Reply{ask->request_id, allow(*ask, write_call(file)["input"])});
    } else if (auto* f = std::get_if<ev::Final>(&*e)) {
      final_text = f->result ? f->result->text : "error: " + f->result.error().full_text();
      break;
    } else {
      ASSERT_FALSE(std::holds_alternative<ev::Exited>(*e)) << std::get<ev::Exited>(*e).text;
    }
  }
  EXPECT_EQ(final_text, "done");
  EXPECT_EQ(test::read_all(file), "hello\n");
}

TEST(PeerClaude, QuestionAnswered) {
  ClaudePeer p;
  // Used in the scripted call and again in the reply, so both hold the same questions.
  json questions = json::array({{{"question", "Which colour?"},
                                 {"header", "Colour"},
                                 {"multiSelect", false},
                                 {"options", json::array({{{"label", "Red"}, {"description", "warm"}},
                                                          {{"label", "Blue"}, {"description", "cool"}}})}}});
  json call = {
      {"type", "tool_use"}, {"id", "toolu_q1"}, {"name", "AskUserQuestion"}, {"input", {{"questions", questions}}}};
  p.on_turn([call](const json& body) { return tool_then_text(body, call, "thanks"); });
  p.start();
  p.send(session_command::UserTurn{"ask me"});
  auto ask = p.until<ev::PermissionRequest>();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->tool, "AskUserQuestion");
  ASSERT_EQ(ask->questions.size(), 1u);
  EXPECT_EQ(ask->questions[0].question, "Which colour?");
  ASSERT_EQ(ask->questions[0].options.size(), 2u);
  EXPECT_EQ(ask->questions[0].options[1].label, "Blue");
  // The choice travels inside the tool's input: "answers" maps the full question text to the
  // chosen label, beside the original questions.
  json input = {{"questions", questions}, {"answers", {{"Which colour?", "Blue"}}}};
  p.send(session_command::Reply{ask->request_id, {{"behavior", "allow"}, {"updatedInput", input}}});
  EXPECT_EQ(p.final_text(), "thanks");
  auto results = test::request_tool_results(p.turn_requests().back());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].dump().find("Blue"), std::string::npos) << results[0].dump();
}

TEST(PeerClaude, InterruptDuringAModelCall) {
  ClaudePeer p;
  p.on_turn([](const json&) {
    auto r = test::anthropic_stream_blocks({{{"type", "text"}, {"text", "slow"}}}, "end_turn");
    r.chunk_delay = std::chrono::seconds(120);  // the reply never completes in time
    return r;
  });
  p.start();
  p.send(session_command::UserTurn{"take your time"});
  // The interrupt has to meet a model call under way; sent earlier, it could arrive before there
  // is anything to stop.
  ASSERT_TRUE(p.mock.wait_for_requests(1, std::chrono::seconds(240)));
  p.send(session_command::Interrupt{});
  EXPECT_EQ(p.final_text(), "error: 已中断");
  p.mock.stop();
}

TEST(PeerClaude, ResumedSessionCarriesTheConversation) {
  ClaudePeer p;
  p.on_turn([](const json&) {
    return test::anthropic_stream_blocks({{{"type", "text"}, {"text", "first answer"}}}, "end_turn");
  });
  p.start();
  p.send(session_command::UserTurn{"first question"});
  auto sid = p.until<ev::SessionId>();
  ASSERT_TRUE(sid);
  EXPECT_EQ(p.final_text(), "first answer");
  p.finish();
  // Leaves only requests of the resumed process, so "first question" found below must come from
  // the saved conversation.
  p.mock.clear_requests();

  p.start({.resume_id = sid->id});
  p.send(session_command::UserTurn{"second question"});
  // The script gives every turn the same text, so this is the reply to the second question.
  EXPECT_EQ(p.final_text(), "first answer");
  auto reqs = p.turn_requests();
  ASSERT_FALSE(reqs.empty());
  std::string messages = reqs.back()["messages"].dump();
  EXPECT_NE(messages.find("first question"), std::string::npos);
  EXPECT_NE(messages.find("second question"), std::string::npos);
}

TEST(PeerClaude, ThinkingSwitchReachesTheRequest) {
  // Both rows inherit a budget of 4096: the switch must override it in the first, and it must come
  // through in the second.
  struct Case {
    bool no_thinking;
    std::optional<std::string> inherited;
    json want;
  } cases[] = {{true, "4096", {{"type", "disabled"}}}, {false, "4096", 4096}};
  for (const auto& c : cases) {
    ClaudePeer p;
    // PeerEnv clears this variable when p is made, so it is set after p, and before start()
    // because the program inherits it.
    test::EnvVar mtt("MAX_THINKING_TOKENS", c.inherited);
    p.start({.no_thinking = c.no_thinking});
    p.send(session_command::UserTurn{"hi"});
    EXPECT_EQ(p.final_text(), "mock reply");
    auto reqs = p.turn_requests();
    ASSERT_FALSE(reqs.empty());
    json thinking = reqs.back().value("thinking", json());
    // An object is compared with the whole "thinking" member, a number only with its
    // budget_tokens.
    if (c.want.is_object()) {
      EXPECT_EQ(thinking, c.want);
    } else {
      EXPECT_EQ(thinking.value("budget_tokens", json()), c.want) << thinking.dump();
    }
  }
}

TEST(PeerClaude, KeyReachesTheServerButNoFile) {
  ClaudePeer p;
  p.start();
  p.send(session_command::UserTurn{"hi"});
  EXPECT_EQ(p.final_text(), "mock reply");
  // The program has ended before the search, so files it writes on exit are included.
  EXPECT_EQ(p.finish(), "进程退出（代码 0）");
  auto reqs = p.mock.requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    // The key may come in either header, so both are joined and searched. This covers every
    // request, not only those that offer tools.
    std::string auth = r.header("Authorization") + r.header("x-api-key");
    EXPECT_NE(auth.find(KEY), std::string::npos) << r.path;
  }
  // Starts one level above the data folder, so that files beside it are found too.
  EXPECT_EQ(test::files_holding(p.env.path().parent_path(), KEY), std::vector<std::string>{});
}
