// A Claude Code task run from the task menu through the real Claude Code against the
// loopback mock model server: the permission card, answered by the user or denied by
// the time-out, the turn's end in the event pump and the reply in the store.
#include <gtest/gtest.h>

#include "../ai/cli/peer_env.h"
#include "app/runs/dispatch.h"
#include "app/runs/permission.h"
#include "app_fixture.h"
#include "config/paths.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;
using nlohmann::json;

namespace {

// The main request of a turn is the one that offers tools; anything else (a title,
// a summary) gets plain text.
bool is_turn_request(const json& body) { return body.contains("tools") && !body["tools"].empty(); }

// A Config with the one task, whose program (the real one) gets the model
// configuration `m` as its own.
Config peer_config(ModelConfig m, const AiTask& t) {
  m.name = "peer";
  Config c;
  c.models = {m};
  c.show_task_result = false;
  c.tasks = {t};
  if (t.executor == Executor::Claude) {
    c.claude_model = m.name;
    c.claude_path = peer_program("claude");
  } else {
    c.opencode_model = m.name;
    c.opencode_path = peer_program("opencode");
  }
  return c;
}

}  // namespace

class PeerDispatch : public ::testing::TestWithParam<bool> {};

TEST_P(PeerDispatch, PermissionCardOfARealClaudeCodeRun) {
  const bool answer = GetParam();
  PeerEnv peer_env;
  MockModelServer mock;
  ModelConfig m;
  m.protocol = ApiProtocol::Anthropic;
  m.base_url = mock.base_url();
  m.api_key = "sk-peer-dispatch";
  m.model = "claude-sonnet-4-5";
  AiTask t;
  t.name = "写文件";
  t.executor = Executor::Claude;
  t.perm_mode = PermMode::Ask;
  t.prompt = "write {content}";
  AppFixture f(peer_config(m, t));
  ClipItem item = f.add_text("the file");
  const auto file = workspace_dir(item.id) / "out.txt";
  ScriptedResponse r;
  r.responder = [file](const RecordedRequest& req) {
    auto body = req.json();
    if (!is_turn_request(body)) return ScriptedResponse::anthropic_stream("side reply");
    if (request_tool_results(body).empty()) {
      json call = {{"type", "tool_use"},
                   {"id", "toolu_1"},
                   {"name", "Write"},
                   {"input", {{"file_path", file.string()}, {"content", "hello\n"}}}};
      return anthropic_stream_blocks({call}, "tool_use");
    }
    bool denied = request_tool_results(body)[0].value("is_error", false);
    return anthropic_stream_blocks({{{"type", "text"}, {"text", denied ? "not written" : "written"}}}, "end_turn");
  };
  mock.set_fallback(r);

  run_task(*f.app, t, item);
  ASSERT_TRUE(ids_with(*f.app, &EntryState::running_item).count(item.id)) << f.app->toast_text;
  ASSERT_TRUE(f.pump_until([&] { return ids_with(*f.app, &EntryState::pending_permission_item).count(item.id) > 0; },
                           std::chrono::seconds(240)))
      << f.app->toast_text;
  EXPECT_EQ(f.app->toast_text, "Claude Code 请求权限: Write");
  const std::string request_id = all_deadlines(*f.app).begin()->first;
  if (answer) {
    apply_permission_decision(*f.app, item.id, {request_id, allow_reply()});
  } else {
    expire_permission_requests(*f.app, MonoClock::now() + std::chrono::seconds(PERMISSION_TIMEOUT_SECS));
  }
  ASSERT_TRUE(
      f.pump_until([&] { return ids_with(*f.app, &EntryState::running_item).empty(); }, std::chrono::seconds(240)));
  ClipItem stored = *f.stored(item.id);
  EXPECT_EQ(stored.ai_result, answer ? "written" : "not written");
  EXPECT_TRUE(stored.session_id.has_value());
  EXPECT_EQ(std::filesystem::exists(file), answer);
  EXPECT_FALSE(live_session_ids(*f.app).count(item.id));
  EXPECT_EQ(f.shared->running_runs.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Card, PeerDispatch, ::testing::Values(true, false),
                         [](const auto& test) { return std::string(test.param ? "Answered" : "TimedOut"); });

// An OpenCode task of a shared conversation run from the task menu through the real
// OpenCode: the answer lands on the entry and the session id is kept for the task.
TEST(PeerDispatchOpenCode, AnswerOnTheEntryAndTheSessionKept) {
  PeerEnv peer_env;
  MockModelServer mock;
  EnvVar registry{"npm_config_registry", mock.base_url() + "/npm/"};
  mock.set_default("/v1/chat/completions", ScriptedResponse::openai_stream("Answer from the mock"));
  ModelConfig m;
  m.protocol = ApiProtocol::Openai;
  m.base_url = mock.base_url() + "/v1";
  m.api_key = "sk-peer-dispatch-oc-KEY";
  m.model = "mock-model";
  AiTask t;
  t.name = "问 OpenCode";
  t.executor = Executor::OpenCode;
  t.session_mode = SessionMode::Reuse;
  t.prompt = "Reply to: {content}";
  AppFixture f(peer_config(m, t));
  ClipItem item = f.add_text("a copied line");

  run_task(*f.app, t, item);
  ASSERT_TRUE(ids_with(*f.app, &EntryState::running_item).count(item.id)) << f.app->toast_text;
  ASSERT_TRUE(
      f.pump_until([&] { return ids_with(*f.app, &EntryState::running_item).empty(); }, std::chrono::seconds(300)));
  ClipItem stored = *f.stored(item.id);
  EXPECT_EQ(stored.ai_result, "Answer from the mock") << f.app->toast_text;
  ASSERT_TRUE(stored.session_id.has_value());
  EXPECT_TRUE(stored.session_id->starts_with("ses_")) << *stored.session_id;
  EXPECT_EQ(f.app->cli_sessions.at(t.name), *stored.session_id);
  EXPECT_EQ(f.app->toast_text, "任务「问 OpenCode」完成，点卡片「粘贴任务结果」按钮粘贴");
  EXPECT_EQ(f.shared->running_runs.load(), 0);
  EXPECT_EQ(files_holding(f.data.root(), m.api_key), std::vector<std::string>{});
}
