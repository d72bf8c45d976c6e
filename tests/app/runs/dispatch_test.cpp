// Starting runs on entries: the way each task runs, every refusal, and the live
// Claude Code sessions of entries (a stand-in program that speaks stream-json).
#include "app/runs/dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "../config/env_var.h"
#include "app_fixture.h"
#include "config/paths.h"
#include "config/sessions.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

AiTask task(std::string name, Executor executor, bool one_shot = true, SessionMode mode = SessionMode::New) {
  AiTask t;
  t.name = std::move(name);
  t.executor = executor;
  t.one_shot = one_shot;
  t.session_mode = mode;
  t.prompt = "do {content}";
  return t;
}

ModelConfig model(std::string name, ApiProtocol protocol, std::string key) {
  ModelConfig m;
  m.name = std::move(name);
  m.protocol = protocol;
  m.base_url = "http://127.0.0.1:9";
  m.api_key = std::move(key);
  m.model = "m";
  return m;
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(Dispatch, RunModeByExecutorAndOneShot) {
  struct Case {
    Executor executor;
    bool one_shot;
    SessionMode mode;
    RunMode want;
    bool shared;
  } cases[] = {
      {Executor::Api, true, SessionMode::New, RunMode::OneShot, false},
      {Executor::Api, true, SessionMode::Reuse, RunMode::OneShot, true},
      {Executor::Api, false, SessionMode::Reuse, RunMode::Agent, false},
      {Executor::Claude, true, SessionMode::Reuse, RunMode::ClaudeCode, true},
      {Executor::Claude, false, SessionMode::New, RunMode::ClaudeCode, false},
      {Executor::OpenCode, false, SessionMode::Reuse, RunMode::OpenCode, true},
  };
  for (const auto& c : cases) {
    AiTask t = task("t", c.executor, c.one_shot, c.mode);
    EXPECT_EQ(run_mode_of(t), c.want) << to_str(c.executor) << " " << c.one_shot;
    EXPECT_EQ(is_shared_session(t), c.shared) << to_str(c.executor) << " " << c.one_shot;
  }
}

// Every refusal leaves no run behind: the entry is free, nothing is counted, and the
// toast says why.
TEST(Dispatch, RefusalToasts) {
  const std::string missing = "/nonexistent/vorrel-test-program";
  struct Case {
    const char* what;
    std::function<void(Config&)> setup;
    AiTask task;
    std::string content;
    std::string toast;  // prefix
    bool opens_settings = false;
    bool records_task = false;
  };
  auto claude = [&](Config& c) { c.claude_path = fake_app_peer("claude.sh"); };
  std::vector<Case> cases = {
      {"one-shot without model", [](Config&) {}, task("A", Executor::Api), "x", "请先在设置中填写 API Key", true},
      {"one-shot with empty key", [](Config& c) { c.models = {model("m", ApiProtocol::Openai, "")}; },
       task("A", Executor::Api), "x", "请先在设置中填写 API Key", true},
      {"agent with empty key", [](Config& c) { c.models = {model("m", ApiProtocol::Anthropic, "")}; },
       task("A", Executor::Api, false), "x", "请先在设置中填写 API Key", true},
      {"agent on an OpenAI configuration", [](Config& c) { c.models = {model("m", ApiProtocol::Openai, "k")}; },
       task("A", Executor::Api, false), "x", "API Agent 目前仅支持 Anthropic 协议（请在设置中切换协议）"},
      {"no OpenCode", [&](Config& c) { c.opencode_path = missing; }, task("O", Executor::OpenCode), "x",
       "未检测到 OpenCode CLI，无法运行该任务（可在「设置」中指定命令位置）"},
      {"no Claude Code", [&](Config& c) { c.claude_path = missing; }, task("C", Executor::Claude), "x",
       "未检测到 Claude Code CLI，无法运行该任务（可在「设置」中指定命令位置）"},
      {"Claude Code model gone",
       [&](Config& c) {
         claude(c);
         c.claude_model = "gone";
       },
       task("C", Executor::Claude), "x", "设置里为 Claude Code 选用的大模型配置「gone」已不存在"},
      {"input cannot be prepared", claude,
       [] {
         AiTask t = task("F", Executor::Claude);
         t.kind = TaskKind::Pdf;
         return t;
       }(),
       "no pdf here", "任务「F」无法启动: ", false, true},
      {"agent picture task without pictures", [](Config& c) { c.models = {model("m", ApiProtocol::Anthropic, "k")}; },
       [] {
         AiTask t = task("I", Executor::Api, false);
         t.kind = TaskKind::Image;
         return t;
       }(),
       "just text", "该条目没有可识别的图片", false, true},
      {"Claude Code settings file cannot be written",
       [&](Config& c) {
         claude(c);
         c.models = {model("cc", ApiProtocol::Anthropic, "k")};
         c.claude_model = "cc";
         std::filesystem::create_directories(data_dir() / "claude-vorrel.json" / "in-the-way");
       },
       task("C", Executor::Claude), "x", "写入 claude 设置文件失败", false, true},
      {"Claude Code cannot start",
       [&](Config& c) {
         std::filesystem::create_directories(data_dir() / "not-a-program");
         c.claude_path = (data_dir() / "not-a-program").string();
       },
       task("C", Executor::Claude), "x", "启动 Claude 会话失败: ", false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppFixture f;
    Config cfg;
    c.setup(cfg);
    f.set_config(cfg);
    ClipItem item = f.add_text(c.content);
    run_task(*f.app, c.task, item);
    EXPECT_EQ(f.app->toast_text.rfind(c.toast, 0), 0u) << f.app->toast_text;
    EXPECT_EQ(f.app->history.settings_open, c.opens_settings);
    EXPECT_TRUE(ids_with(*f.app, &EntryState::running_item).empty());
    EXPECT_EQ(f.app->run_count, 0);
    EXPECT_EQ(f.shared->running_runs.load(), 0);
    EXPECT_TRUE(ids_with(*f.app, &EntryState::chat_busy).empty());
    EXPECT_TRUE(live_session_ids(*f.app).empty());
    // A refusal after the run was accepted keeps the task recorded on the entry.
    EXPECT_EQ(f.stored(item.id)->task_name.has_value(), c.records_task);
    EXPECT_EQ(values_of(*f.app, &EntryState::item_task_name).count(item.id), c.records_task ? 1u : 0u);
  }
}

TEST(Dispatch, AgentThatCannotStartSaysWhy) {
  AppFixture f;
  EXPECT_FALSE(start_agent_session(*f.app, 1, model("m", ApiProtocol::Openai, "k"), {}, false, false, {}));
  EXPECT_EQ(f.app->toast_text.rfind("启动 API Agent 失败: API Agent 目前仅支持 Anthropic 协议", 0), 0u)
      << f.app->toast_text;
  EXPECT_TRUE(live_session_ids(*f.app).empty());
}

TEST(Dispatch, SharedSessionItemIsAnotherEntryOfTheSameTask) {
  EntryStates names;
  names[1].session_task_name = "A";
  names[2].session_task_name = "B";
  names[3].session_task_name = "A";
  EXPECT_EQ(find_shared_session_item(names, "A", 1), 3);
  EXPECT_EQ(find_shared_session_item(names, "A", 3), 1);
  EXPECT_EQ(find_shared_session_item(names, "B", 2), std::nullopt);
  EXPECT_EQ(find_shared_session_item(names, "C", 9), std::nullopt);
}

// Claude Code sessions against the stand-in program.
struct ClaudeFixture : AppFixture {
  std::filesystem::path log = data.path() / "claude.log";
  EnvVar log_var{"FAKE_CLAUDE_LOG", log.string()};
  EnvVar session_var{"FAKE_CLAUDE_SESSION", "sess-A"};

  ClaudeFixture() {
    Config c;
    c.claude_path = fake_app_peer("claude.sh");
    set_config(c);
  }
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    for (auto& l : lines_of(log)) {
      if (l.rfind("start ", 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Runs the task and pumps until its turn has ended.
  void run(const AiTask& t, const ClipItem& item) {
    run_task(*app, t, item);
    ASSERT_TRUE(ids_with(*app, &EntryState::running_item).count(item.id)) << app->toast_text;
    ASSERT_TRUE(pump_until([&] { return !ids_with(*app, &EntryState::running_item).count(item.id); }));
  }
};

TEST(Dispatch, ClaudeRunEndsItsTurnAndStoresTheReply) {
  ClaudeFixture f;
  ClipItem item = f.add_text("hello");
  AiTask t = task("C", Executor::Claude);
  run_task(*f.app, t, item);
  EXPECT_EQ(f.app->toast_text, "AI 任务运行中: C …");
  EXPECT_EQ(f.app->run_count, 1);
  EXPECT_EQ(f.shared->running_runs.load(), 1);
  EXPECT_TRUE(ids_with(*f.app, &EntryState::chat_busy).count(item.id));
  EXPECT_EQ(values_of(*f.app, &EntryState::running_task_name).at(item.id), "C");
  // A second start while the first runs does nothing and says nothing.
  set_toast(*f.app, "");
  run_task(*f.app, t, item);
  EXPECT_EQ(f.app->toast_text, "");
  ASSERT_TRUE(f.pump_until([&] { return !ids_with(*f.app, &EntryState::running_item).count(item.id); }));
  EXPECT_EQ(f.app->run_count, 0);
  EXPECT_EQ(f.shared->running_runs.load(), 0);
  EXPECT_EQ(f.stored(item.id)->content, "reply 1");
  EXPECT_EQ(f.stored(item.id)->session_id, "sess-A");
  EXPECT_EQ(values_of(*f.app, &EntryState::item_session_id).at(item.id), "sess-A");
  EXPECT_EQ(f.app->toast_text, "任务「C」完成，结果已替换原记录");
  EXPECT_EQ(f.app->saved_config.recent_task, "C");
  auto toasts = f.notify.shown();
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back().first, "AI 任务「C」完成");
  // Not on show and no card waiting: the session is let go.
  EXPECT_FALSE(live_session_ids(*f.app).count(item.id));
  ASSERT_EQ(f.starts().size(), 1u);
  EXPECT_EQ(f.starts()[0].find("--settings"), std::string::npos) << "no claude_model, no settings file";
}

TEST(Dispatch, ClaudeReuseOnTheSameEntrySendsIntoTheLiveSession) {
  ClaudeFixture f;
  ClipItem item = f.add_text("one");
  f.app->history.chat_item = item.id;  // on show: the session stays after the turn
  AiTask t = task("S", Executor::Claude, true, SessionMode::Reuse);
  f.run(t, item);
  EXPECT_TRUE(live_session_ids(*f.app).count(item.id));
  EXPECT_EQ(values_of(*f.app, &EntryState::session_task_name).at(item.id), "S");
  EXPECT_EQ(f.app->cli_sessions.at("S"), "sess-A");
  f.run(t, *f.stored(item.id));
  EXPECT_EQ(f.starts().size(), 1u);
  EXPECT_EQ(f.stored(item.id)->content, "reply 2");
}

TEST(Dispatch, ClaudeReuseMovesAnIdleSharedSessionToThisEntry) {
  ClaudeFixture f;
  ClipItem a = f.add_text("a");
  ClipItem b = f.add_text("b");
  AiTask t = task("S", Executor::Claude, true, SessionMode::Reuse);
  f.app->history.chat_item = a.id;
  f.run(t, a);
  ASSERT_TRUE(live_session_ids(*f.app).count(a.id));
  f.app->history.chat_item.reset();
  f.run(t, b);
  EXPECT_FALSE(live_session_ids(*f.app).count(a.id));
  auto starts = f.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].find("--resume"), std::string::npos);
  EXPECT_NE(starts[1].find("--resume sess-A"), std::string::npos) << starts[1];
}

TEST(Dispatch, ClaudeReuseWaitsWhileTheSharedSessionIsBusyElsewhere) {
  ClaudeFixture f;
  ClipItem a = f.add_text("a");
  ClipItem b = f.add_text("b");
  AiTask t = task("S", Executor::Claude, true, SessionMode::Reuse);
  run_task(*f.app, t, a);
  ASSERT_TRUE(ids_with(*f.app, &EntryState::chat_busy).count(a.id));
  run_task(*f.app, t, b);
  EXPECT_EQ(f.app->toast_text, "任务「S」的会话正在另一卡片运行，请稍候");
  EXPECT_FALSE(ids_with(*f.app, &EntryState::running_item).count(b.id));
  EXPECT_TRUE(live_session_ids(*f.app).count(a.id));
  ASSERT_TRUE(f.pump_until([&] { return ids_with(*f.app, &EntryState::running_item).empty(); }));
}

TEST(Dispatch, ClaudeNewEndsTheLiveSessionAndStartsFreshWithoutResume) {
  ClaudeFixture f;
  ClipItem item = f.add_text("x");
  {
    auto db = f.shared->db.lock();
    ASSERT_TRUE(db->set_ai_result(item.id, "old", std::string("stored-sess")));
  }
  item = *f.stored(item.id);
  f.app->history.chat_item = item.id;
  AiTask t = task("N", Executor::Claude);
  f.run(t, item);
  ASSERT_TRUE(live_session_ids(*f.app).count(item.id));
  f.run(t, *f.stored(item.id));
  auto starts = f.starts();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& s : starts) EXPECT_EQ(s.find("--resume"), std::string::npos) << s;
  // The first session's exit arrives after the second started: it must not end it.
  ASSERT_TRUE(f.pump_until([&] { return live_session_ids(*f.app).count(item.id) == 1; }));
  EXPECT_FALSE(values_of(*f.app, &EntryState::session_task_name).count(item.id));
}

TEST(Dispatch, OldSessionExitDoesNotEndTheNewRun) {
  ClaudeFixture f;
  // The second session's turn waits until the old exit has been handled.
  const std::filesystem::path hold = f.data.path() / "hold";
  EnvVar hold_var{"FAKE_CLAUDE_HOLD", hold.string()};
  ClipItem item = f.add_text("x");
  f.app->history.chat_item = item.id;
  AiTask t = task("N", Executor::Claude);
  f.run(t, item);
  uint64_t first = values_of(*f.app, &EntryState::session_serial).at(item.id);
  ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
  run_task(*f.app, t, *f.stored(item.id));  // drops the first session, starts a second
  ASSERT_NE(values_of(*f.app, &EntryState::session_serial).at(item.id), first);
  // The first session's exit, as its relay reports it.
  f.app->ui_tx.send(ui_message::SessionExited{item.id, "进程退出（信号 9）", first});
  pump_events(*f.app);
  EXPECT_TRUE(live_session_ids(*f.app).count(item.id));
  EXPECT_TRUE(ids_with(*f.app, &EntryState::chat_busy).count(item.id));
  EXPECT_EQ(values_of(*f.app, &EntryState::running_task_name).at(item.id), "N");
  std::ofstream(hold) << "go\n";
  ASSERT_TRUE(f.pump_until([&] { return ids_with(*f.app, &EntryState::running_item).empty(); }));
  EXPECT_EQ(f.stored(item.id)->content, "reply 1");
}

// One-shot OpenCode runs against the stand-in program: from the task menu through
// the task run thread and the event pump to the entry.
struct OpenCodeFixture : AppFixture {
  std::filesystem::path log = data.path() / "opencode.log";
  EnvVar log_var{"FAKE_OPENCODE_LOG", log.string()};
  EnvVar session_var{"FAKE_OPENCODE_SESSION", "ses_A"};

  explicit OpenCodeFixture(std::vector<AiTask> tasks) {
    Config c;
    c.opencode_path = fake_app_peer("opencode.sh");
    c.show_task_result = false;
    c.tasks = std::move(tasks);
    set_config(c);
  }
  std::vector<std::string> logged(const char* kind) {
    std::vector<std::string> out;
    for (auto& l : lines_of(log)) {
      if (l.rfind(kind, 0) == 0) out.push_back(l);
    }
    return out;
  }
  void run(const AiTask& t, const ClipItem& item) {
    run_task(*app, t, item);
    ASSERT_TRUE(ids_with(*app, &EntryState::running_item).count(item.id)) << app->toast_text;
    ASSERT_TRUE(pump_until([&] { return !ids_with(*app, &EntryState::running_item).count(item.id); }));
  }
};

TEST(Dispatch, OpenCodeRunPutsItsAnswerOnTheEntry) {
  AiTask t = task("O", Executor::OpenCode);
  OpenCodeFixture f({t});
  ClipItem item = f.add_text("hello");
  run_task(*f.app, t, item);
  EXPECT_EQ(f.app->toast_text, "AI 任务运行中: O …");
  EXPECT_EQ(f.app->run_count, 1);
  EXPECT_EQ(f.shared->running_runs.load(), 1);
  EXPECT_TRUE(live_session_ids(*f.app).empty());  // a one-shot run keeps no session
  ASSERT_TRUE(f.pump_until([&] { return !ids_with(*f.app, &EntryState::running_item).count(item.id); }));
  EXPECT_EQ(f.app->run_count, 0);
  EXPECT_EQ(f.shared->running_runs.load(), 0);
  ClipItem stored = *f.stored(item.id);
  EXPECT_EQ(stored.ai_result, "plain answer");
  EXPECT_EQ(stored.content, "hello");
  EXPECT_EQ(stored.task_name, "O");
  EXPECT_EQ(f.app->toast_text, "任务「O」完成，点卡片「粘贴任务结果」按钮粘贴");
  auto toasts = f.notify.shown();
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back().first, "AI 任务「O」完成");
  EXPECT_EQ(toasts.back().second, "plain answer");
  // The program ran once, in the entry's folder, with the prompt on its input.
  auto starts = f.logged("start ");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], "start " + workspace_dir(item.id).string() + " run");
  EXPECT_EQ(f.logged("prompt "), std::vector<std::string>{"prompt do hello"});
  EXPECT_FALSE(f.app->cli_sessions.count("O"));
}

TEST(Dispatch, OpenCodeSharedTaskCarriesItsSessionToTheNextEntry) {
  AiTask t = task("S", Executor::OpenCode, true, SessionMode::Reuse);
  OpenCodeFixture f({t});
  ClipItem a = f.add_text("a");
  ClipItem b = f.add_text("b");
  f.run(t, a);
  EXPECT_EQ(f.stored(a.id)->ai_result, "json answer");
  EXPECT_EQ(f.stored(a.id)->session_id, "ses_A");
  EXPECT_EQ(f.app->cli_sessions.at("S"), "ses_A");
  EXPECT_EQ(load_cli_sessions().at("S"), "ses_A");
  // The progress relay saw the write tool call on the entry's file.
  ASSERT_TRUE(f.pump_until([&] { return !f.app->entries[a.id].touched_files.empty(); }));
  EXPECT_EQ(f.app->entries.at(a.id).touched_files, std::vector<std::string>{"notes.txt"});

  f.run(t, b);
  auto starts = f.logged("start ");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].find("--session"), std::string::npos) << starts[0];
  EXPECT_NE(starts[1].find("run --format json --session ses_A"), std::string::npos) << starts[1];
  EXPECT_EQ(f.stored(b.id)->ai_result, "json answer");
}

TEST(Dispatch, OpenCodeLostSessionIsRunAgainAndTheNewIdKept) {
  AiTask t = task("S", Executor::OpenCode, true, SessionMode::Reuse);
  OpenCodeFixture f({t});
  f.app->cli_sessions["S"] = "ses_gone";
  ClipItem item = f.add_text("x");
  f.run(t, item);
  auto starts = f.logged("start ");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].find("--session ses_gone"), std::string::npos) << starts[0];
  EXPECT_EQ(starts[1].find("--session"), std::string::npos) << starts[1];
  EXPECT_EQ(f.stored(item.id)->ai_result, "json answer");
  EXPECT_EQ(f.app->cli_sessions.at("S"), "ses_A");
}

TEST(Dispatch, OpenCodeFailureIsToastedAndLeavesTheEntryAsItWas) {
  AiTask t = task("S", Executor::OpenCode, true, SessionMode::Reuse);
  OpenCodeFixture f({t});
  Config c = f.app->saved_config;
  c.opencode_model = "gone";  // checked by the run itself, on its thread
  f.set_config(c);
  ClipItem item = f.add_text("x");
  f.run(t, item);
  EXPECT_EQ(f.app->toast_text, "任务「S」失败: 设置里为 OpenCode 选用的大模型配置「gone」已不存在，请在「设置」中重选");
  EXPECT_FALSE(f.stored(item.id)->ai_result.has_value());
  EXPECT_TRUE(f.logged("start ").empty());
  EXPECT_EQ(f.notify.shown().back().first, "AI 任务「S」失败");
  EXPECT_EQ(f.shared->running_runs.load(), 0);
}

TEST(Dispatch, AModelRunKeepsTheModelChosenWhenItBegan) {
  MockModelServer server;
  AiTask t = task("M", Executor::Api);
  ModelConfig a = model("A", ApiProtocol::Openai, "sk-chosen");
  a.base_url = server.base_url();
  a.model = "model-a";
  ModelConfig b = model("B", ApiProtocol::Openai, "sk-other");
  b.base_url = server.base_url();
  b.model = "model-b";
  Config config;
  config.models = {a, b};
  config.agent_model = "A";
  config.agent_retries = 0;
  config.show_task_result = false;  // the answer goes beside the entry's text
  config.tasks = {t};
  AppFixture f(config);
  ClipItem item = f.add_text("hello");
  // The reply waits until the settings have changed under the run.
  std::promise<void> changed;
  std::shared_future<void> changed_done = changed.get_future().share();
  ScriptedResponse reply;
  reply.responder = [changed_done](const RecordedRequest&) {
    changed_done.wait();
    return ScriptedResponse::openai_text("first model's answer");
  };
  server.set_default("/chat/completions", reply);
  run_task(*f.app, t, item);
  EXPECT_EQ(f.app->run_count, 1);
  // Another model is chosen, and the chosen one's name, key and model change too.
  f.app->saved_config.agent_model = "B";
  f.app->saved_config.models[0].model = "model-renamed";
  f.app->saved_config.models[0].api_key = "sk-changed";
  f.app->saved_config.models[0].base_url = "http://127.0.0.1:9";
  f.app->config = f.app->saved_config;
  changed.set_value();
  ASSERT_TRUE(f.pump_until([&] { return f.app->run_count == 0; }));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json()["model"], "model-a");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-chosen");
  EXPECT_EQ(f.stored(item.id)->ai_result, "first model's answer");
}
