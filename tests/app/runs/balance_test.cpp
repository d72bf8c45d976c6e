// When balance queries start, their thread against a loopback server, and what the
// answers do to the App.
#include "app/runs/balance.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "ai/api/client.h"
#include "ai/run/run.h"
#include "app/runs/dispatch.h"
#include "app_fixture.h"
#include "base/text.h"
#include "base/thread.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;
namespace um = ui_message;

namespace {

constexpr const char* KEY = "sk-balance-test-key";
constexpr const char* DEEPSEEK = "https://api.deepseek.com";

ModelConfig model(std::string name, std::string base_url = DEEPSEEK, bool query = true) {
  ModelConfig m;
  m.name = std::move(name);
  m.base_url = std::move(base_url);
  m.api_key = KEY;
  m.query_balance = query;
  return m;
}

AiTask task(std::string name, Executor executor) {
  AiTask t;
  t.name = std::move(name);
  t.executor = executor;
  return t;
}

// Records the queries the App starts instead of running them.
struct Started {
  std::vector<std::pair<std::string, std::chrono::seconds>> jobs;
  void attach(App& app) {
    app.balance_query_starter = [this](BalanceQueryJob job) { jobs.emplace_back(job.config.name, job.delay); };
  }
};

TEST(BalanceQueries, OnlyConfigurationsWithAnEndpointAndOneImmediateQueryPerName) {
  AppFixture f;
  Config c;
  c.models = {model("ds"), model("kimi", "https://api.kimi.com/coding/v1"), model("off", DEEPSEEK, false),
              model("hand", "https://API.deepseek.com/anthropic")};
  f.set_config(c);
  Started s;
  s.attach(*f.app);
  refresh_all_balances(*f.app);
  refresh_all_balances(*f.app);  // the first round is still in flight
  EXPECT_EQ(s.jobs, (decltype(s.jobs){{"ds", std::chrono::seconds(0)}, {"hand", std::chrono::seconds(0)}}));
  EXPECT_EQ(f.app->balance_jobs, (std::set<std::string>{"ds", "hand"}));

  // Delayed queries are not limited, and leave the in-flight set alone.
  start_balance_query(*f.app, model("later"), BALANCE_AFTER_TASK_DELAY);
  start_balance_query(*f.app, model("later"), BALANCE_AFTER_TASK_DELAY);
  EXPECT_EQ(s.jobs.size(), 4u);
  EXPECT_FALSE(f.app->balance_jobs.count("later"));

  // The answer of a delayed query frees the name too; then a new immediate one starts.
  f.app->ui_tx.send(um::BalanceResult{"ds", Balance{1, std::nullopt}});
  pump_events(*f.app);
  EXPECT_FALSE(f.app->balance_jobs.count("ds"));
  refresh_all_balances(*f.app);
  EXPECT_EQ(s.jobs.size(), 5u);
  EXPECT_EQ(s.jobs.back().first, "ds");
}

// The configuration a run of the task would use, as its start chooses it.
std::optional<ModelConfig> chosen(const Config& config, const AiTask& t) {
  RunModel m = choose_run_model(config, t);
  return m.model ? *m.model : std::nullopt;
}

TEST(BalanceQueries, AfterATaskTheConfigurationItRanWith) {
  struct Case {
    const char* name;
    Executor executor;
    std::string agent_model, claude_model, opencode_model;
    std::optional<std::string> queried;
  };
  const Case cases[] = {
      {"api names a config", Executor::Api, "second", "", "", "second"},
      {"api names none: the first", Executor::Api, "gone", "", "", "first"},
      {"api without a name: the first", Executor::Api, "", "", "", "first"},
      {"claude names a config", Executor::Claude, "", "second", "", "second"},
      {"claude without a name", Executor::Claude, "second", "", "", std::nullopt},
      {"claude names none", Executor::Claude, "", "gone", "", std::nullopt},
      {"opencode without a name", Executor::OpenCode, "second", "second", "", std::nullopt},
      {"opencode names a config", Executor::OpenCode, "", "", "second", "second"},
      {"opencode config off", Executor::OpenCode, "", "", "off", std::nullopt},
      {"opencode config without endpoint", Executor::OpenCode, "", "", "kimi", std::nullopt},
  };
  for (const auto& c : cases) {
    AppFixture f;
    Config cfg;
    cfg.models = {model("first"), model("second"), model("off", DEEPSEEK, false),
                  model("kimi", "https://api.kimi.com/coding/v1")};
    for (ModelConfig& m : cfg.models) m.protocol = ApiProtocol::Anthropic;  // what Claude Code takes
    cfg.tasks = {task("T", c.executor)};
    cfg.agent_model = c.agent_model;
    cfg.claude_model = c.claude_model;
    cfg.opencode_model = c.opencode_model;
    f.set_config(cfg);
    Started s;
    s.attach(*f.app);
    refresh_balance_after_task(*f.app, chosen(cfg, cfg.tasks[0]));
    refresh_balance_after_task(*f.app, std::nullopt);  // a program's own configuration
    if (c.queried) {
      EXPECT_EQ(s.jobs, (decltype(s.jobs){{*c.queried, BALANCE_AFTER_TASK_DELAY}})) << c.name;
    } else {
      EXPECT_TRUE(s.jobs.empty()) << c.name;
    }
  }
}

// Settings where the task's executor first names "first", then "second": both ask for
// their balance, at the same provider.
Config two_models(Executor executor, const std::string& named) {
  Config c;
  c.models = {model("first"), model("second")};
  for (ModelConfig& m : c.models) m.protocol = ApiProtocol::Anthropic;
  c.tasks = {task("T", executor)};
  c.opencode_path = fake_app_peer("opencode.sh");
  c.claude_path = fake_app_peer("claude.sh");
  c.show_task_result = false;
  (executor == Executor::Claude ? c.claude_model : c.opencode_model) = named;
  return c;
}

// The task's configuration changes in the settings while it runs: the balance asked
// for afterwards is the one of the configuration the run used, for a one-shot run
// (OpenCode, through its run thread and the pump) and for a session's turn (Claude
// Code), run by the stand-in programs.
TEST(BalanceQueries, AfterARunWhoseTaskChangedItsModelTheOneItUsed) {
  for (Executor executor : {Executor::OpenCode, Executor::Claude}) {
    SCOPED_TRACE(executor == Executor::Claude ? "claude" : "opencode");
    AppFixture f;
    f.set_config(two_models(executor, "first"));
    Started s;
    s.attach(*f.app);
    ClipItem item = f.add_text("hello");
    run_task(*f.app, f.app->saved_config.tasks[0], item);
    ASSERT_TRUE(f.app->entries[item.id].running_item) << f.app->toast_text;
    f.set_config(two_models(executor, "second"));
    ASSERT_TRUE(f.pump_until([&] { return !f.app->entries[item.id].running_item; }));
    EXPECT_EQ(s.jobs, (decltype(s.jobs){{"first", BALANCE_AFTER_TASK_DELAY}}));

    // The next run starts with the new choice.
    s.jobs.clear();
    run_task(*f.app, f.app->saved_config.tasks[0], *f.stored(item.id));
    ASSERT_TRUE(f.app->entries[item.id].running_item) << f.app->toast_text;
    ASSERT_TRUE(f.pump_until([&] { return !f.app->entries[item.id].running_item; }));
    EXPECT_EQ(s.jobs, (decltype(s.jobs){{"second", BALANCE_AFTER_TASK_DELAY}}));
    for (auto& [id, e] : f.app->entries) e.live_session.reset();
  }
}

// The entry is deleted while its session's turn runs: what the App keeps of it until
// the turn ends still knows the configuration the session runs with.
TEST(BalanceQueries, AnEntryDeletedDuringItsSessionsTurnKeepsItsModel) {
  AppFixture f;
  f.set_config(two_models(Executor::Claude, "first"));
  Started s;
  s.attach(*f.app);
  ClipItem item = f.add_text("hello");
  run_task(*f.app, f.app->saved_config.tasks[0], item);
  ASSERT_TRUE(f.app->entries[item.id].running_item) << f.app->toast_text;
  const int64_t ids[] = {item.id};
  ASSERT_TRUE(f.shared->db.lock()->delete_items(ids, {}));
  reload_list(*f.app);
  prune_item_state(*f.app);
  ASSERT_FALSE(f.stored(item.id));
  f.set_config(two_models(Executor::Claude, "second"));
  ASSERT_TRUE(f.pump_until([&] { return !f.app->entries[item.id].running_item; }));
  EXPECT_EQ(s.jobs, (decltype(s.jobs){{"first", BALANCE_AFTER_TASK_DELAY}}));
}

TEST(BalanceQueries, NoConfigurationsNoQuery) {
  AppFixture f;
  Config cfg;
  cfg.tasks = {task("T", Executor::Api)};
  f.set_config(cfg);
  Started s;
  s.attach(*f.app);
  refresh_balance_after_task(*f.app, chosen(cfg, cfg.tasks[0]));
  refresh_all_balances(*f.app);
  EXPECT_TRUE(s.jobs.empty());
}

// The whole road: the start-up refresh, the thread asking a real HTTP server, the
// pump storing the answer.
TEST(BalanceQueries, AnswersOverHttpReachTheApp) {
  AppFixture f;
  MockModelServer server;
  server.enqueue("/user/balance", ScriptedResponse::json(
                                      200, {{"balance_infos", {{{"currency", "CNY"}, {"total_balance", "110.00"}}}}}));
  server.enqueue("/user/balance", ScriptedResponse::raw(401, R"({"error":"invalid key"})"));
  Config cfg;
  cfg.models = {model("ok"), model("bad")};
  f.set_config(cfg);
  f.shared->visible = true;
  std::mutex mu;
  std::vector<std::chrono::seconds> slept;
  const std::string url = server.base_url() + "/user/balance";
  f.app->balance_query_starter = [&](BalanceQueryJob job) {
    job.query = [url](const ModelConfig& m) { return request_balance(url, m.api_key); };
    job.sleep = [&](std::chrono::seconds d) {
      std::lock_guard lk(mu);
      slept.push_back(d);
    };
    auto body = std::make_shared<BalanceQueryJob>(std::move(job));
    ASSERT_TRUE(spawn_worker("balance_query_thread", [body] { balance_query_thread(std::move(*body)); }));
  };
  refresh_all_balances(*f.app);
  ASSERT_TRUE(f.pump_until([&] { return f.app->balances.size() == 2; }));
  EXPECT_TRUE(f.app->balance_jobs.empty());
  // The two queries may have reached the server in either order.
  const auto& ok = f.app->balances.at("ok").result;
  const auto& bad = f.app->balances.at("bad").result;
  const Result<Balance>& answered = ok ? ok : bad;
  const Result<Balance>& refused = ok ? bad : ok;
  ASSERT_TRUE(answered);
  EXPECT_EQ(format_balance(*answered), "¥110.00");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), R"(余额接口返回 401 Unauthorized: {"error":"invalid key"})");
  EXPECT_EQ(refused.error().full_text().find(KEY), std::string::npos);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + KEY);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(slept.empty());  // immediate queries do not wait
  }

  // After a task: the query waits its delay first.
  server.enqueue("/user/balance", ScriptedResponse::json(200, {{"balance", 3}, {"currency", "usd"}}));
  cfg.tasks = {task("T", Executor::Api)};
  cfg.agent_model = "ok";
  f.set_config(cfg);
  auto before = f.app->balances.at("ok").received_at;
  refresh_balance_after_task(*f.app, chosen(cfg, cfg.tasks[0]));
  ASSERT_TRUE(f.pump_until([&] { return f.app->balances.at("ok").received_at != before; }));
  EXPECT_EQ(format_balance(f.app->balances.at("ok").result.value()), "$3.00");
  std::lock_guard lk(mu);
  EXPECT_EQ(slept, std::vector<std::chrono::seconds>{BALANCE_AFTER_TASK_DELAY});
}

// A refusal that quotes the key: the text the card and the title bar show has it
// masked.
TEST(BalanceQueries, AnErrorTextNeverHoldsTheKey) {
  MockModelServer server;
  server.set_default("/user/balance",
                     ScriptedResponse::raw(401, std::string("unknown key ") + KEY + " for this account"));
  AppFixture f;
  auto [tx, rx] = make_channel<UiMessage>();
  const std::string url = server.base_url() + "/user/balance";
  BalanceQueryJob job{tx, nullptr, f.shared, model("m"), std::chrono::seconds(0), {}, {}};
  job.query = [url](const ModelConfig& m) { return request_balance(url, m.api_key); };
  balance_query_thread(std::move(job));
  auto msg = rx.try_recv();
  ASSERT_TRUE(msg);
  auto* result = std::get_if<um::BalanceResult>(&*msg);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->result);
  const std::string text = result->result.error().full_text();
  EXPECT_EQ(text, "余额接口返回 401 Unauthorized: unknown key **** for this account");
  EXPECT_EQ(server.requests().at(0).header("x-api-key"), KEY);
}

TEST(BalanceQueries, ThreadRepaintsOnlyWhileShownAndSurvivesAClosedChannel) {
  auto gui = std::make_shared<SignalGui>();
  AppFixture f;
  auto job = [&](UiSender tx) {
    BalanceQueryJob j{std::move(tx), gui, f.shared, model("x"), std::chrono::seconds(0), {}, {}};
    j.query = [](const ModelConfig&) -> Result<Balance> { return fail(Error("outer", {"inner"})); };
    return j;
  };
  {
    auto [tx, rx] = make_channel<UiMessage>();
    f.shared->visible = false;
    balance_query_thread(job(tx));
    EXPECT_EQ(gui->count, 0u);
    auto m = rx.try_recv();
    ASSERT_TRUE(m);
    auto& r = std::get<um::BalanceResult>(*m);
    EXPECT_EQ(r.config_name, "x");
    EXPECT_EQ(r.result.error().message, "outer: inner");  // the whole chain as one text
    EXPECT_TRUE(r.result.error().causes.empty());
    f.shared->visible = true;
    balance_query_thread(job(tx));
    EXPECT_EQ(gui->count, 1u);
  }
  auto [tx, rx] = make_channel<UiMessage>();
  { auto gone = std::move(rx); }
  balance_query_thread(job(tx));  // the send is dropped
}

TEST(BalanceQueries, ResultReplacesTheEarlierOneAndAgeTexts) {
  AppFixture f;
  auto t0 = MonoClock::now();
  um::BalanceResult first{"a", Balance{1, std::nullopt}};
  apply_balance_result(*f.app, first, t0);
  um::BalanceResult second{"a", fail("down")};
  apply_balance_result(*f.app, second, t0 + std::chrono::seconds(1));
  EXPECT_EQ(f.app->balances.at("a").result.error().full_text(), "down");
  EXPECT_EQ(f.app->balances.at("a").received_at, t0 + std::chrono::seconds(1));

  struct Case {
    int64_t secs;
    const char* text;
  };
  const Case cases[] = {{0, "刚刚"},       {59, "刚刚"},        {60, "1分钟前"},  {3599, "59分钟前"},
                        {3600, "1小时前"}, {86399, "23小时前"}, {86400, "1天前"}, {200000, "2天前"}};
  for (const auto& c : cases) EXPECT_EQ(format_relative_time(c.secs), c.text) << c.secs;
}

}  // namespace

namespace {

// The headers of a request that carry the key, by lower-case name.
std::map<std::string, std::string> key_headers_of(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : r.headers) {
    const std::string lower = to_lower_ascii(name);
    if (lower == "authorization" || lower == "x-api-key" || lower == "anthropic-version") out[lower] = value;
  }
  return out;
}

}  // namespace

// The balance query takes the key the way the model requests of the same
// configuration do: each header of the configuration's protocol with the same value
// (and the other protocol's beside it, which every provider's balance endpoint reads).
TEST(BalanceQueries, TheKeyGoesAsTheModelRequestsOfTheSameProviderSendIt) {
  for (ApiProtocol protocol : {ApiProtocol::Openai, ApiProtocol::Anthropic}) {
    SCOPED_TRACE(protocol == ApiProtocol::Openai ? "OpenAI" : "Anthropic");
    MockModelServer server;
    server.set_default("/user/balance", ScriptedResponse::json(200, {{"balance", 7}}));
    ModelConfig m = model("m", server.base_url());
    m.protocol = protocol;
    m.model = "some-model";
    ASSERT_TRUE(api_chat_text(m, "hi", std::nullopt, false, 0));
    auto balance = request_balance(server.base_url() + "/user/balance", m);
    ASSERT_TRUE(balance) << balance.error().full_text();
    EXPECT_EQ(balance->amount, 7);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto model_headers = key_headers_of(reqs[0]);
    const auto balance_headers = key_headers_of(reqs[1]);
    ASSERT_FALSE(model_headers.empty());
    for (const auto& [name, value] : model_headers) {
      ASSERT_TRUE(balance_headers.count(name)) << name;
      EXPECT_EQ(balance_headers.at(name), value) << name;
    }
    EXPECT_EQ(balance_headers, (std::map<std::string, std::string>{{"authorization", std::string("Bearer ") + KEY},
                                                                   {"x-api-key", KEY},
                                                                   {"anthropic-version", "2023-06-01"}}));
  }
}

// A key that could not be unprotected fails as it does for a model request, before
// anything is sent; no key at all says so.
TEST(BalanceQueries, AKeyThatCannotBeUsedFailsAsForAModelRequest) {
  MockModelServer server;
  const std::string url = server.base_url() + "/user/balance";
  ModelConfig locked = model("m", server.base_url());
  locked.api_key.clear();
  locked.api_key_locked = "protected-bytes";
  ModelConfig none = model("n", server.base_url());
  none.api_key.clear();
  for (const ModelConfig& m : {locked, none}) {
    auto balance = request_balance(url, m);
    auto chat = api_chat_text(m, "hi", std::nullopt, false, 0);
    ASSERT_FALSE(balance);
    ASSERT_FALSE(chat);
    EXPECT_EQ(balance.error().full_text(), chat.error().full_text());
  }
  EXPECT_EQ(request_balance(url, locked).error().full_text(),
            "API 密钥无法解密（可能来自其他用户或电脑），请在设置中重新填写");
  EXPECT_EQ(server.request_count(), 0u);
}
