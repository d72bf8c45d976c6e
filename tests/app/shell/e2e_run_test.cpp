// End to end on the real parts below the window: a copy on the (fake) clipboard, the
// capture and its rule, the run against the loopback mock model server or a real
// child process, the event pump, and the entry in a real history.db.
#include <gtest/gtest.h>

#include <fstream>

#include "../ai/api/api_test_util.h"
#include "../config/env_var.h"
#include "app/runs/dispatch.h"
#include "app/runs/permission.h"
#include "app/threads/clip_consumer.h"
#include "app_fixture.h"
#include "config/paths.h"
#include "monitor/monitor.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

std::string utf16le(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    out.push_back(static_cast<char>(c));
    out.push_back('\0');
  }
  return out;
}

ModelConfig mock_model(const MockModelServer& server, ApiProtocol protocol) {
  ModelConfig m;
  m.name = "mock";
  m.protocol = protocol;
  m.base_url = server.base_url();
  m.api_key = "sk-e2e";
  m.model = "mock-model";
  return m;
}

// A copy made by another program: the listener reads it and the consumer stores it
// and matches the rules, as their threads would.
void copy_text(AppFixture& f, const std::string& text) {
  auto [tx, rx] = make_channel<ClipContent>();
  clip_sender_slot().replace(tx);
  f.clipboard.offer({{platform::ClipFormat::UnicodeText, utf16le(text)}});
  uint32_t last_sequence = 0;
  handle_clipboard_update(f.clipboard, last_sequence);
  clip_sender_slot().clear();
  tx = Sender<ClipContent>();
  clip_event_consumer(std::move(rx), *f.gui, *f.shared, f.app->ui_tx, [](bool) {});
}

Config rule_config(const ModelConfig& model, AiTask task, bool show_task_result) {
  Config c;
  c.models = {model};
  AutoRule rule;
  rule.name = "R";
  rule.pattern = "^go ";
  c.auto_rules = {rule};
  task.rule = "R";
  c.tasks = {task};
  c.show_task_result = show_task_result;
  c.quick_timeout = 5;
  c.agent_retries = 0;
  return c;
}

}  // namespace

TEST(EndToEnd, CopyRuleOneShotRunAndTheStoredResult) {
  for (bool show : {false, true}) {
    SCOPED_TRACE(show ? "result replaces the content" : "result beside the content");
    MockModelServer server;
    ScopedApiTimings timings;
    server.set_fallback(ScriptedResponse::openai_text("译文"));
    AiTask t;
    t.name = "翻译";
    t.prompt = "翻译：{content}";
    AppFixture f(rule_config(mock_model(server, ApiProtocol::Openai), t, show));
    copy_text(f, "go hello");
    pump_events(*f.app);  // the rule hit starts the run
    ASSERT_EQ(f.app->history.size(), 1u);
    const int64_t id = f.app->history.ids[0];
    EXPECT_TRUE(ids_with(*f.app, &EntryState::running_item).count(id));
    EXPECT_EQ(f.notify.shown().at(0).first, "自动任务已触发");
    ASSERT_TRUE(f.pump_until([&] { return ids_with(*f.app, &EntryState::running_item).empty(); }));
    ClipItem stored = *f.stored(id);
    if (show) {
      EXPECT_EQ(stored.content, "译文");
      ASSERT_TRUE(stored.orig);
      EXPECT_EQ(stored.orig->content, "go hello");
    } else {
      EXPECT_EQ(stored.content, "go hello");
      EXPECT_EQ(stored.ai_result, "译文");
    }
    EXPECT_EQ(stored.task_name, "翻译");
    EXPECT_EQ(f.app->run_count, 0);
    EXPECT_EQ(f.shared->running_runs.load(), 0);
    EXPECT_EQ(f.app->history.ids[0], id);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_NE(server.requests()[0].body.find("翻译：go hello"), std::string::npos);
    // The conversation of a "new" one-shot task shows the prompt and the reply.
    ASSERT_EQ(chat_lines_of(*f.app, id).size(), 2u);
    EXPECT_EQ(chat_lines_of(*f.app, id)[1], ChatLine(ChatLine::Assistant{"译文"}));
  }
}

// A session run whose tool use waits on a card: answered by the user, or denied by
// the time-out. The reply reaches the session, the turn ends, the reply is stored.
struct SessionCase {
  const char* what;
  bool agent;
  bool answer;  // else the 600 seconds pass
};

class EndToEndSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(EndToEndSession, PermissionCardThenTheStoredReply) {
  const SessionCase c = GetParam();
  MockModelServer server;
  ScopedApiTimings timings;
  AiTask t;
  t.name = "S";
  t.prompt = "PLEASE-ASK {content}";
  t.perm_mode = PermMode::Ask;
  std::optional<EnvVar> log_var;
  std::filesystem::path log;
  Config config;
  if (c.agent) {
    t.one_shot = false;
    config = rule_config(mock_model(server, ApiProtocol::Anthropic), t, false);
    auto bash = anthropic_tool_use_block("toolu_1", "Bash", {{"command", "echo made > made.txt"}});
    server.enqueue("/v1/messages", anthropic_reply({bash}, "tool_use"));
    server.enqueue("/v1/messages", anthropic_reply({anthropic_text_block("done")}, "end_turn"));
  } else {
    t.executor = Executor::Claude;
    config = rule_config(mock_model(server, ApiProtocol::Anthropic), t, false);
    config.claude_path = fake_app_peer("claude.sh");
  }
  AppFixture f(config);
  if (!c.agent) {
    log = f.data.path() / "claude.log";
    log_var.emplace("FAKE_CLAUDE_LOG", log.string());
  }
  copy_text(f, "go now");
  pump_events(*f.app);
  ASSERT_EQ(f.app->history.size(), 1u);
  const int64_t id = f.app->history.ids[0];
  ASSERT_TRUE(ids_with(*f.app, &EntryState::running_item).count(id)) << f.app->toast_text;
  ASSERT_TRUE(f.pump_until([&] { return ids_with(*f.app, &EntryState::pending_permission_item).count(id) > 0; }));
  EXPECT_EQ(f.app->toast_text,
            std::string(c.agent ? "内嵌 Agent" : "Claude Code") + " 请求权限: " + (c.agent ? "Bash" : "Write"));
  ASSERT_EQ(all_deadlines(*f.app).size(), 1u);
  const std::string request_id = all_deadlines(*f.app).begin()->first;
  // While a card waits the session stays, and so does the run.
  EXPECT_TRUE(live_session_ids(*f.app).count(id));
  if (c.answer) {
    apply_permission_decision(*f.app, id, {request_id, allow_reply()});
  } else {
    expire_permission_requests(*f.app, MonoClock::now() + std::chrono::seconds(PERMISSION_TIMEOUT_SECS + 1));
  }
  ASSERT_TRUE(f.pump_until([&] { return ids_with(*f.app, &EntryState::running_item).empty(); }));
  const auto& lines = chat_lines_of(*f.app, id);
  auto card_line = std::find_if(lines.begin(), lines.end(),
                                [](const ChatLine& l) { return std::holds_alternative<ChatLine::Permission>(l.v); });
  ASSERT_NE(card_line, lines.end());
  const auto& card = std::get<ChatLine::Permission>(card_line->v);
  EXPECT_EQ(card.state, c.answer ? PermissionState::Allowed : PermissionState::Denied);
  ClipItem stored = *f.stored(id);
  if (c.agent) {
    EXPECT_EQ(stored.ai_result, "done");
    EXPECT_EQ(std::filesystem::exists(workspace_dir(id) / "made.txt"), c.answer);
    auto results = request_tool_results(server.requests().back().json());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("is_error", false), !c.answer);
  } else {
    EXPECT_EQ(stored.ai_result, c.answer ? "allowed" : "denied");
    EXPECT_EQ(stored.session_id, "sess-1");
    std::string text = read_all(log);
    EXPECT_EQ(text.find("用户超时未响应，自动拒绝") != std::string::npos, !c.answer) << text;
  }
  EXPECT_EQ(f.app->run_count, 0);
  EXPECT_EQ(f.shared->running_runs.load(), 0);
  EXPECT_TRUE(all_deadlines(*f.app).empty());
  EXPECT_FALSE(ids_with(*f.app, &EntryState::pending_permission_item).count(id));
  // Not on show and nothing waiting: the session was let go after its turn.
  EXPECT_FALSE(live_session_ids(*f.app).count(id));
  EXPECT_EQ(f.app->toast_text, "任务「S」完成，点卡片「粘贴任务结果」按钮粘贴");
}

INSTANTIATE_TEST_SUITE_P(Cards, EndToEndSession,
                         ::testing::Values(SessionCase{"AgentAnswered", true, true},
                                           SessionCase{"AgentTimedOut", true, false},
                                           SessionCase{"ClaudeAnswered", false, true},
                                           SessionCase{"ClaudeTimedOut", false, false}),
                         [](const auto& test) { return std::string(test.param.what); });
