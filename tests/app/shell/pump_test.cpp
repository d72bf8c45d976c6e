// The event pump: the messages that do not come from live sessions, and the write of
// a run's reply into the store.
#include "app/shell/pump.h"
#include "app/runs/results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/runs/dispatch.h"
#include "app_fixture.h"
#include "config/paths.h"

using namespace vorrel;
using namespace vorrel::test;
namespace um = ui_message;

namespace {

// Without `session` the outcome carries no session id, which is how a test says that the run
// reported none.
RunOutcome outcome(std::string text, std::optional<std::string> session = std::nullopt) {
  RunOutcome o;
  o.text = std::move(text);
  o.session_id = std::move(session);
  return o;
}

// Queues one message and pumps on the test's own thread, so its effects can be checked on the next
// line.
void send(AppFixture& f, UiMessage m) {
  f.app->ui_tx.send(std::move(m));
  pump_events(*f.app);
}

// A run of `task` accepted on the entry, as run_task leaves it.
void accept(AppFixture& f, int64_t id) {
  // Both are set because RunFinished undoes both: it clears the mark on the entry and lowers the
  // count. `entries[id]` also makes the entry if there is none yet.
  f.app->entries[id].running_item = true;
  ++f.app->run_count;
}

// Only the name and the session mode are set; the executor keeps its default, so a test that needs
// another one sets it afterwards.
AiTask api_task(std::string name, SessionMode mode = SessionMode::New) {
  AiTask t;
  t.name = std::move(name);
  t.session_mode = mode;
  return t;
}

}  // namespace

TEST(Pump, FrameWithoutMessagesOnlyReloadsAChangedList) {
  AppFixture f;
  ClipItem a = f.add_text("a");
  {
    // Goes straight into the store, past the app, so that the list in memory and the store differ.
    ClipItem b;
    b.content = "b";
    b.hash = sha256_hex("b");
    // The block gives the lock back before pump_events runs, since a reload reads the same store.
    auto db = f.shared->db.lock();
    ASSERT_TRUE(db->insert_item(b));
  }
  pump_events(*f.app);
  // The store holds two items by now, but the flag is down, so the list in memory stays at one.
  EXPECT_EQ(f.app->history.size(), 1u);
  // The raised flag makes the pump read the list again. The pump also takes it down, or each later
  // frame would reload too.
  f.shared->history_changed = true;
  pump_events(*f.app);
  EXPECT_EQ(f.app->history.size(), 2u);
  EXPECT_FALSE(f.shared->history_changed.load());
  (void)a;
}

TEST(Pump, TouchedFilesKeepOnePathAndDropTheCachedArtifacts) {
  AppFixture f;
  // The second round sends the same path again: it must not be listed twice, yet it must still
  // drop the cache, which is filled anew each round.
  for (int i = 0; i < 2; ++i) {
    f.app->entries[7].artifact_cache = std::vector<std::string>{"cached"};
    send(f, um::TouchedFile{7, "/w/a.txt"});
    EXPECT_FALSE(f.app->entries[7].artifact_cache.has_value());
  }
  send(f, um::TouchedFile{7, "/w/b.txt"});
  EXPECT_EQ(f.app->entries.at(7).touched_files, (std::vector<std::string>{"/w/a.txt", "/w/b.txt"}));
}

TEST(Pump, ASwitchedThemeAsksForAFrameWhollyInIt) {
  AppFixture f;
  bind_history_services(*f.app);
  ImGuiContext* ctx = ImGui::CreateContext();  // the theme is ImGui's style
  ASSERT_TRUE(f.app->history_services && f.app->history_services->apply_theme);
  // Both directions are tried, and each switch must ask for exactly one more frame.
  for (bool dark : {false, true}) {
    const uint64_t before = f.gui->count;
    f.app->history_services->apply_theme(dark);
    EXPECT_EQ(f.gui->count, before + 1) << "dark " << dark;
  }
  ImGui::DestroyContext(ctx);
}

TEST(Pump, ToastAndMonitorSwitch) {
  AppFixture f;
  send(f, um::Toast{"status"});
  EXPECT_EQ(f.app->toast_text, "status");
  send(f, um::ToggleMonitor{});
  // A switch has to reach the shared flag, the saved settings and the settings in `config`; if one
  // were left behind, they would disagree about whether monitoring is on.
  EXPECT_FALSE(f.shared->monitoring.load());
  EXPECT_FALSE(f.app->saved_config.monitor_enabled);
  EXPECT_FALSE(f.app->config.monitor_enabled);
  EXPECT_EQ(f.app->toast_text, "已暂停剪贴板监听");
  send(f, um::ToggleMonitor{});
  EXPECT_EQ(f.app->toast_text, "已恢复剪贴板监听");
}

TEST(Pump, RuleHitIsSkippedWhileAnythingRuns) {
  // Running work is counted in two places, `run_count` in the app and `running_runs` in the shared
  // state. One of them above zero is enough to skip the rule, so each is tried with the other left
  // alone.
  for (int busy : {0, 1}) {
    SCOPED_TRACE(busy ? "a run counted by run_task" : "a follow-up turn in progress");
    AppFixture f;
    ClipItem item = f.add_text("x");
    if (busy) {
      f.app->run_count = 1;
    } else {
      f.shared->running_runs = 1;
    }
    send(f, um::RuleHit{"R", api_task("T"), item});
    EXPECT_EQ(f.app->toast_text, "已跳过自动任务「T」（有任务运行中）");
    // A skip is told by the window's toast only: no desktop notification goes out, and the item is
    // not marked with the task's name.
    EXPECT_TRUE(f.notify.shown().empty());
    EXPECT_FALSE(values_of(*f.app, &EntryState::item_task_name).count(item.id));
  }
}

TEST(Pump, RuleHitAnnouncesAndRunsTheTask) {
  AppFixture f;
  ClipItem item = f.add_text("x");
  send(f, um::RuleHit{"R", api_task("T"), item});
  auto toasts = f.notify.shown();
  ASSERT_EQ(toasts.size(), 1u);
  // The announcement stands even though the run itself is then refused.
  EXPECT_EQ(toasts[0], (std::pair<std::string, std::string>("自动任务已触发", "规则「R」→ 任务「T」")));
  // run_task went on to its own refusal: no model configured.
  EXPECT_EQ(f.app->toast_text, "请先在设置中填写 API Key");
}

TEST(Pump, FailedRunFreesTheEntryAndKeepsItsResult) {
  AppFixture f;
  ClipItem item = f.add_text("x");
  accept(f, item.id);
  // Filled beforehand, like the cache below, so that the checks for cleared fields cannot pass
  // merely because nothing was ever set.
  f.app->quick_paste_item = item.id;
  f.app->entries[item.id].artifact_cache = std::vector<std::string>{"a"};
  send(f, um::RunFinished{"T", item, item.id, fail("网络错误: 超时")});
  EXPECT_EQ(f.app->toast_text, "任务「T」失败: 网络错误: 超时");
  EXPECT_EQ(f.app->run_count, 0);
  EXPECT_TRUE(ids_with(*f.app, &EntryState::running_item).empty());
  EXPECT_FALSE(f.app->quick_paste_item);
  EXPECT_FALSE(f.app->entries[item.id].artifact_cache.has_value());
  // A failure leaves the stored item as it was: the error text goes to the toast and the log,
  // never into the content or `ai_result`.
  EXPECT_EQ(f.stored(item.id)->content, "x");
  EXPECT_FALSE(f.stored(item.id)->ai_result);
  EXPECT_NE(read_all(data_dir() / "debug.log").find("任务「T」失败: 网络错误: 超时"), std::string::npos);
  // run_count never goes below 0.
  send(f, um::RunFinished{"T", item, item.id, fail("again")});
  // No accept came before this second message, so the count was already 0 and a plain decrement
  // would have made it -1.
  EXPECT_EQ(f.app->run_count, 0);
}

TEST(Pump, ResultReplacesTheContentOrIsKeptBeside) {
  for (bool show : {true, false}) {
    SCOPED_TRACE(show ? "show_task_result on" : "off");
    AppFixture f;
    Config c;
    c.show_task_result = show;
    c.tasks = {api_task("T")};
    f.set_config(c);
    ClipItem item = f.add_text("captured");
    {
      auto db = f.shared->db.lock();
      // Gives the item a session id before the first run; both replies below come without one, so
      // it must survive them.
      ASSERT_TRUE(db->set_ai_result(item.id, "", std::string("kept-sess")));
    }
    accept(f, item.id);
    send(f, um::RunFinished{"T", item, item.id, outcome("first")});
    accept(f, item.id);
    // Read again because the first reply has changed the stored item; the second run starts from
    // the item as it is now.
    ClipItem now = *f.stored(item.id);
    send(f, um::RunFinished{"T", now, item.id, outcome("second")});
    ClipItem stored = *f.stored(item.id);
    if (show) {
      EXPECT_EQ(stored.content, "second");
      // The item's id is part of the hash, so the same reply given to items 3 and 4 yields two
      // different hashes.
      EXPECT_EQ(stored.hash, fmt::format("ai:{}:{}", item.id, sha256_hex("second")));
      ASSERT_TRUE(stored.orig);
      EXPECT_EQ(stored.orig->content, "captured");  // the captured clip, not the first result
      EXPECT_EQ(f.app->toast_text, "任务「T」完成，结果已替换原记录");
    } else {
      EXPECT_EQ(stored.content, "captured");
      EXPECT_EQ(stored.ai_result, "second");
      EXPECT_EQ(f.app->toast_text, "任务「T」完成，点卡片「粘贴任务结果」按钮粘贴");
    }
    EXPECT_EQ(stored.session_id, "kept-sess");  // a reply without a session id keeps the stored one
    EXPECT_EQ(f.app->history.ids.front(), item.id);
    EXPECT_EQ(f.app->saved_config.recent_task, "T");
    // The task's name must be in the file as well, not just in the settings held in memory.
    EXPECT_NE(read_all(data_dir() / "config.json").find("\"recent_task\": \"T\""), std::string::npos);
  }
}

TEST(Pump, ExchangeSeedsTheConversationOfANewOneShotTask) {
  struct Case {
    const char* what;
    std::vector<ChatLine> before;
    AiTask task;
    bool in_config;
    // 2 stands for the prompt and the reply of `exchange`; 3 and 0 mean that the conversation was
    // left alone. The single seeded line is replaced, not added to, or that case would end with 3.
    size_t lines_after;
  } cases[] = {
      {"empty conversation", {}, api_task("T"), true, 2},
      {"only the seeded line", {ChatLine(ChatLine::Assistant{"seed"})}, api_task("T"), true, 2},
      {"a longer conversation stays",
       {ChatLine(ChatLine::User{"u"}), ChatLine(ChatLine::Assistant{"a"}), ChatLine(ChatLine::Note{"n"})},
       api_task("T"),
       true,
       3},
      {"a shared task is not seeded", {}, api_task("T", SessionMode::Reuse), true, 0},
      {"a task no longer configured", {}, api_task("T"), false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppFixture f;
    Config cfg;
    // The message carries only the task's name, so its session mode has to come from the settings.
    // Once the task is gone from there, nothing is seeded.
    if (c.in_config) cfg.tasks = {c.task};
    f.set_config(cfg);
    ClipItem item = f.add_text("x");
    if (!c.before.empty()) f.app->entries[item.id].chat_lines = c.before;
    RunOutcome o = outcome("R");
    o.exchange = std::pair<std::string, std::string>("P", "R");
    send(f, um::RunFinished{"T", item, item.id, o});
    // The last exchange is kept in each case, also where the conversation is not seeded.
    EXPECT_EQ(values_of(*f.app, &EntryState::last_exchange).at(item.id).prompt, "P");
    EXPECT_EQ(values_of(*f.app, &EntryState::last_exchange).at(item.id).reply, "R");
    EXPECT_EQ(chat_lines_of(*f.app, item.id).size(), c.lines_after);
    if (c.lines_after == 2) {
      EXPECT_EQ(chat_lines_of(*f.app, item.id)[0], ChatLine(ChatLine::User{"P"}));
      // A seeded conversation is saved too, so it is read back here through load_transcript and
      // not from the app's state.
      EXPECT_EQ(load_transcript(item.id)->size(), 2u);
    }
    EXPECT_EQ(f.stored(item.id)->content, "R");  // stored in every case
  }
}

TEST(Pump, SharedConversationsAreKeptAndSaved) {
  AppFixture f;
  AiTask oc = api_task("OC", SessionMode::Reuse);
  oc.executor = Executor::OpenCode;
  Config c;
  c.tasks = {api_task("API", SessionMode::Reuse), oc};
  f.set_config(c);
  ClipItem item = f.add_text("x");
  // This outcome holds both a session id and a message history. For the API task only the history
  // may be kept as the shared conversation.
  RunOutcome o = outcome("r", "oc-sess");
  o.history = std::vector<ApiMessage>{api_message_user("q"), api_message_assistant("r")};
  send(f, um::RunFinished{"API", item, item.id, o});
  EXPECT_EQ(f.app->api_sessions.at("API").size(), 2u);
  // Loaded afresh, which shows that the pump saved the conversation and did not just hold it in
  // memory.
  EXPECT_EQ(load_api_sessions().at("API").size(), 2u);
  EXPECT_FALSE(f.app->cli_sessions.count("API"));  // not an OpenCode task
  send(f, um::RunFinished{"OC", *f.stored(item.id), item.id, outcome("r2", "oc-sess")});
  EXPECT_EQ(f.app->cli_sessions.at("OC"), "oc-sess");
  EXPECT_EQ(load_cli_sessions().at("OC"), "oc-sess");
}

TEST(Pump, BalanceIsAskedAgainForTheConfigurationTheTaskUsed) {
  AppFixture f;
  ModelConfig ds;
  ds.name = "ds";
  ds.base_url = "https://api.deepseek.com";
  ds.api_key = "k";
  ds.query_balance = true;
  // A copy of `ds` that differs only in its name and `query_balance`, so the flag alone decides
  // whether the balance is asked.
  ModelConfig plain = ds;
  plain.name = "plain";
  plain.query_balance = false;
  AiTask claude = api_task("C");
  claude.executor = Executor::Claude;
  Config c;
  c.models = {ds, plain};
  c.tasks = {api_task("A"), claude};
  c.claude_model = "plain";
  f.set_config(c);
  std::vector<std::string> asked;
  // Takes the place of the real starter, so that the jobs are collected here and no query goes
  // out.
  f.app->balance_query_starter = [&](BalanceQueryJob job) {
    EXPECT_EQ(job.delay, std::chrono::seconds(5));
    asked.push_back(job.config.name);
  };
  ClipItem item = f.add_text("x");
  // Each run says which configuration it used; the settings name others by now.
  c.claude_model = "ds";
  c.agent_model = "plain";
  f.set_config(c);
  send(f, um::RunFinished{"A", item, item.id, fail("failed"), ds});
  send(f, um::RunFinished{"C", item, item.id, outcome("ok"), plain});
  send(f, um::RunFinished{"gone", item, item.id, outcome("ok"), std::nullopt});
  // Of three runs only the first asks: `ds` has `query_balance` on, `plain` has it off, and the
  // last run names no configuration. The first run failed, so a failure does not hold the query
  // back.
  EXPECT_EQ(asked, std::vector<std::string>{"ds"});
}

TEST(Pump, SettingsJobsAndUpdateNotice) {
  AppFixture f;
  // The second number of each pair comes back in the result, as 7 does below. That result ends
  // only the job under key 0; the one under key 1 goes on.
  f.app->config_tests_running = {{0, 7}, {1, 8}};
  f.app->model_list_fetching = {{2, 9}};
  f.app->balance_jobs = {"ds"};
  send(f, um::ConfigTestResult{0, Result<std::string>("正常（耗时 0.3s）"), 7});
  // A result that holds a value is stored with false before its text.
  EXPECT_EQ(f.app->config_test_results.at(0), (std::pair<bool, std::string>(false, "正常（耗时 0.3s）")));
  EXPECT_EQ(f.app->config_tests_running, (std::map<size_t, uint64_t>{{1, 8}}));
  send(f, um::ModelList{2, std::vector<std::string>{"a", "b"}, 9});
  EXPECT_EQ(f.app->model_lists.at(2).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(f.app->model_list_fetching.empty());
  send(f, um::BalanceResult{"ds", Balance{12.5, "CNY"}});
  EXPECT_EQ(f.app->balances.at("ds").result.value().amount, 12.5);
  EXPECT_TRUE(f.app->balance_jobs.empty());
  // A check that finds no version and a check that fails both leave the notice unset.
  send(f, um::UpdateAvailable{std::optional<VersionFile>{}});
  send(f, um::UpdateAvailable{fail("offline")});
  EXPECT_FALSE(f.app->update_notice);
  send(f, um::UpdateAvailable{std::optional<VersionFile>(VersionFile{"9.0.0", "n"})});
  EXPECT_EQ(f.app->update_notice->version, "9.0.0");
}
