// Page "大模型 API": cards, presets and protocols, adding and deleting, the model
// list and the connection test against the loopback mock, the balance row.
#include <gtest/gtest.h>

#include "app/views/settings/model_jobs.h"
#include "app/views/settings/settings.h"
#include "config/debug_log.h"
#include "config/presets.h"
#include "settings_fixture.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using test::MockModelServer;
using test::ScriptedResponse;
using test::SettingsFixture;

namespace {

// The default address is a loopback port and matches no preset, so such a card counts as custom
// and has no balance row. Both model fields start as m, which lets a test see which of the two a
// picker changed.
ModelConfig model(const std::string& name, const std::string& base_url = "http://127.0.0.1:1/v1",
                  ApiProtocol protocol = ApiProtocol::Openai) {
  ModelConfig m;
  m.name = name;
  m.base_url = base_url;
  m.protocol = protocol;
  m.model = "m";
  m.vision_model = "m";
  return m;
}

Config with_models(std::vector<ModelConfig> models) {
  Config c;
  c.models = std::move(models);
  return c;
}

}  // namespace

TEST(ModelCards, EmptyListShowsHintAndAddNamesTheNextFreeNumber) {
  SettingsFixture f;
  f.frame();
  EXPECT_TRUE(f.has_text("尚无配置，点击下方「添加配置」"));
  EXPECT_TRUE(f.has_text("＋ 添加配置"));
  EXPECT_FALSE(f.texts_with("Anthropic：api.anthropic.com").empty());
  ASSERT_TRUE(f.click("add-config"));
  ASSERT_EQ(f.app->config.models.size(), 1u);
  // A new card is the default configuration with its name replaced, so comparing the whole struct
  // also catches any other field that was altered.
  ModelConfig expected = default_model_config();
  expected.name = "配置 1";
  EXPECT_EQ(f.app->config.models[0], expected);
  EXPECT_TRUE(f.app->saved_config.models.empty());  // only the working copy
  f.frame();
  EXPECT_FALSE(f.has_text("尚无配置，点击下方「添加配置」"));
}

// The search starts at the number of cards plus one and counts up until the name is free. Three
// cards with 配置 4 among them start at 4, find it taken and give 配置 5. Lower gaps are not filled:
// 配置 2 and 配置 3 give 配置 4, although 配置 1 is free.
TEST(ModelCards, NextConfigNameTable) {
  struct Case {
    std::vector<std::string> names;
    std::string next;
  } cases[] = {
      {{}, "配置 1"},
      {{"配置 4", "a", "b"}, "配置 5"},
      {{"默认配置", "配置 3"}, "配置 4"},
      {{"配置 2", "配置 3"}, "配置 4"},
      {{"配置 3", "配置 4", "x"}, "配置 5"},
      {{"x"}, "配置 2"},
  };
  for (const Case& c : cases) {
    std::vector<ModelConfig> models;
    for (const auto& n : c.names) models.push_back(model(n));
    EXPECT_EQ(next_config_name(models), c.next);
  }
}

// Whether a card belongs to a preset is worked out from its address and models on each frame, not
// stored. Choosing a preset fills those fields in, and editing one of them by hand turns the card
// back into a custom one.
TEST(ModelCards, PresetAndProtocolSwitches) {
  const ProviderPreset& ds = PROVIDER_PRESETS[0];
  SettingsFixture f(with_models({model("a", "https://my.host/v1", ApiProtocol::Anthropic)}));
  f.frame();
  EXPECT_TRUE(f.has_text("自定义"));
  EXPECT_FALSE(f.hit("model-site"));
  ASSERT_TRUE(f.choose("model-preset", 0, "DeepSeek"));
  // This reference stays valid because the test adds and deletes no card; either could move the
  // elements of the vector.
  ModelConfig& m = f.app->config.models[0];
  // The card was on the Anthropic protocol, so the preset supplies its Anthropic address and
  // leaves the protocol and the name as the user had them.
  EXPECT_EQ(m.base_url, ds.anthropic_base_url);
  EXPECT_EQ(m.model, ds.model);
  EXPECT_EQ(m.vision_model, ds.vision_model);
  EXPECT_EQ(m.name, "a");
  EXPECT_EQ(m.protocol, ApiProtocol::Anthropic);
  f.frame();
  EXPECT_TRUE(f.has_text("DeepSeek"));
  EXPECT_TRUE(f.hit("model-site"));
  EXPECT_TRUE(f.has_text("查询余额"));  // DeepSeek has a balance endpoint
  // The protocol switch moves a preset configuration to the other endpoint.
  ASSERT_TRUE(f.choose("model-protocol", 0, "OpenAI 兼容"));
  EXPECT_EQ(m.protocol, ApiProtocol::Openai);
  // The address still belonged to the preset, so it could be exchanged for the one of the new
  // protocol. An address the preset does not know has no counterpart to switch to.
  EXPECT_EQ(m.base_url, ds.openai_base_url);
  // A hand-entered endpoint keeps its base URL.
  m.base_url = "https://elsewhere/v1";
  ASSERT_TRUE(f.choose("model-protocol", 0, "Anthropic"));
  EXPECT_EQ(m.protocol, ApiProtocol::Anthropic);
  EXPECT_EQ(m.base_url, "https://elsewhere/v1");
  // A trailing "/" still matches; another text model does not, while the balance row stays.
  m.protocol = ApiProtocol::Openai;
  m.base_url = std::string(ds.openai_base_url) + "/";
  f.frame();
  EXPECT_TRUE(f.hit("model-site"));
  // Changing the text model breaks the match with the preset, so the site link goes. The balance
  // row depends on the address alone and stays.
  m.model = "other";
  f.frame();
  EXPECT_FALSE(f.hit("model-site"));
  EXPECT_TRUE(f.has_text("自定义"));
  EXPECT_TRUE(f.has_text("查询余额"));
  // The site link opens the preset's website.
  m.model = std::string(ds.model);
  ASSERT_TRUE(f.click("model-site"));
  ASSERT_EQ(f.shell.opened.size(), 1u);
  EXPECT_EQ(f.shell.opened[0], ds.website);
}

// Model lists and test results are keyed by card position, so after a deletion they would appear
// on the wrong card and are all dropped. Balances are keyed by name and survive.
TEST(ModelCards, DeleteRemovesTheCardAndEveryIndexedResult) {
  Config c = with_models({model("a"), model("b"), model("c")});
  c.agent_model = "b";
  SettingsFixture f(c);
  // Index 2 is card c. Once b is deleted, c moves to index 1 and this entry would point past the
  // end.
  f.app->model_lists[2] = std::vector<std::string>{"x"};
  f.app->config_test_results[2] = {false, "正常（耗时 0.1s）"};
  f.app->balances["c"] = BalanceEntry{Balance{1, std::nullopt}, MonoClock::now()};
  f.frame();
  EXPECT_TRUE(f.has_text("√ 1 个模型"));
  // The second card's delete button.
  std::vector<Rect> deletes;
  // The delete buttons share one text, so they are told apart by their order in the paint record,
  // which follows the cards from top to bottom.
  for (const PaintOp* op : f.gui.record().of_kind(OpKind::Hit))
    if (op->text == "删除该配置") deletes.push_back(op->rect);
  ASSERT_EQ(deletes.size(), 3u);
  f.gui.click(deletes[1].center(), f.body);
  ASSERT_EQ(f.app->config.models.size(), 2u);
  EXPECT_TRUE(f.app->model_lists.empty());
  EXPECT_TRUE(f.app->config_test_results.empty());
  EXPECT_EQ(f.app->balances.count("c"), 1u);
  EXPECT_EQ(f.app->config.models[0].name, "a");
  EXPECT_EQ(f.app->config.models[1].name, "c");
  // Deleting a card leaves agent_model as it was, even when it names the deleted card.
  EXPECT_EQ(f.app->config.agent_model, "b");
  f.frame();
  EXPECT_FALSE(f.has_text("√ 1 个模型"));
}

// An answer is accepted only if its job number is the one registered for that card index. The
// index alone is not enough, since deleting a card gives its index to the next one.
TEST(ModelCards, LateAnswersOfAGoneCardAreDropped) {
  SettingsFixture f(with_models({model("a"), model("b")}));
  // Jobs in flight for both cards, then the first card is deleted: the second card
  // now has index 0, and the first card's answers must not land on it.
  f.app->model_list_fetching = {{0, 11}, {1, 12}};
  f.app->config_tests_running = {{0, 13}};
  delete_model_config(*f.app, *f.app, 0);
  // Job 11 was asked for card a, but index 0 now means card b. Taking the answer would show a's
  // models on b.
  f.app->ui_tx.send(ui_message::ModelList{0, std::vector<std::string>{"stale"}, 11});
  f.app->ui_tx.send(ui_message::ConfigTestResult{0, Result<std::string>("正常（耗时 9.9s）"), 13});
  pump_events(*f.app);
  EXPECT_TRUE(f.app->model_lists.empty());
  EXPECT_TRUE(f.app->config_test_results.empty());
  // A newer job for the same card wins over the answer of an older one.
  f.app->model_list_fetching = {{0, 21}};
  f.app->ui_tx.send(ui_message::ModelList{0, std::vector<std::string>{"old"}, 20});
  pump_events(*f.app);
  EXPECT_TRUE(f.app->model_lists.empty());
  // The outdated answer must leave the running mark in place too. Without the mark, the answer of
  // job 21 would be refused when it arrives.
  EXPECT_EQ(f.app->model_list_fetching.count(0), 1u);
  f.app->ui_tx.send(ui_message::ModelList{0, std::vector<std::string>{"new"}, 21});
  pump_events(*f.app);
  EXPECT_EQ(f.app->model_lists.at(0).value(), std::vector<std::string>{"new"});
  EXPECT_TRUE(f.app->model_list_fetching.empty());
}

TEST(ModelCards, FetchListsTheMocksModelsAndThePickerSetsOneField) {
  MockModelServer mock;
  mock.set_default("/v1/models",
                   ScriptedResponse::json(200, {{"data", {{{"id", "m-1"}}, {{"id", "m-2"}}, {{"id", "m-3"}}}}}));
  // The mock serves /v1/models, so the card's address includes the /v1 part.
  ModelConfig m = model("mock", mock.base_url() + "/v1");
  m.api_key = "sk-typed-key";
  SettingsFixture f(with_models({m}));
  ASSERT_TRUE(f.click("model-fetch"));
  EXPECT_TRUE(f.has_text("获取中…"));
  ASSERT_TRUE(f.pump_until([&] { return f.has_text("√ 3 个模型"); }));
  // The key was taken from the card and sent as a bearer token, the form the OpenAI protocol uses.
  EXPECT_EQ(mock.requests().back().header("Authorization"), "Bearer sk-typed-key");
  // The hover text lists the ids one a line.
  f.gui.hover(f.gui.record().find_text("√ 3 个模型")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text("m-1\nm-2\nm-3"));
  ASSERT_TRUE(f.choose("model-vis-pick", 0, "m-2"));
  EXPECT_EQ(f.app->config.models[0].vision_model, "m-2");
  // The text model keeps its old value: each picker writes to its own field, though both draw on
  // the same fetched list.
  EXPECT_EQ(f.app->config.models[0].model, "m");
  // Fetching again hides the pickers until the answer.
  mock.set_default("/v1/models", ScriptedResponse::json(200, {{"data", {{{"id", "m-9"}}}}}));
  ASSERT_TRUE(f.click("model-fetch"));
  // The old list is gone as soon as a new fetch starts, so nobody can pick from models that may no
  // longer be offered.
  EXPECT_FALSE(f.hit("model-vis-pick"));
  ASSERT_TRUE(f.pump_until([&] { return f.has_text("√ 1 个模型"); }));
  EXPECT_TRUE(f.hit("model-vis-pick"));
}

TEST(ModelCards, EmptyAndFailedFetches) {
  MockModelServer mock;
  mock.set_default("/v1/models", ScriptedResponse::json(200, {{"data", nlohmann::json::array()}}));
  ModelConfig m = model("mock", mock.base_url() + "/v1");
  m.api_key = "sk-hidden";
  SettingsFixture f(with_models({m, model("nokey", mock.base_url() + "/v1")}));
  // Card 1 has no key, so the fetch fails with the message about the missing key. The mock would
  // have answered 200 with an empty list, which could not produce that text.
  ASSERT_TRUE(f.click("model-fetch", 1));
  ASSERT_TRUE(f.pump_until([&] { return f.has_text("× 获取失败"); }));
  f.gui.hover(f.gui.record().find_text("× 获取失败")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text("未配置 API Key，请先在「设置」中填写"));
  EXPECT_FALSE(f.hit("model-text-pick", 1));
  // A provider answer that quotes the key is shown without it.
  mock.set_default("/v1/models", ScriptedResponse::raw(401, "bad key sk-hidden"));
  mock.set_default("/models", ScriptedResponse::raw(401, "bad key sk-hidden"));
  ASSERT_TRUE(f.click("model-fetch", 0));
  // The failure text is already on the page from card 1, so waiting for it would end at once.
  // Waiting for an entry at index 0 makes sure that this card's answer has arrived.
  ASSERT_TRUE(f.pump_until([&] { return f.app->model_lists.count(0) != 0; }));
  ASSERT_FALSE(f.app->model_lists.at(0));
  // The stored error is checked as well as the drawn text, because the full text can reach places
  // other than this page.
  EXPECT_EQ(f.app->model_lists.at(0).error().full_text().find("sk-hidden"), std::string::npos);
  f.frame();
  f.gui.hover(f.gui.record().find_text("× 获取失败")->rect.center(), f.body);
  for (const PaintOp* op : f.gui.record().of_kind(OpKind::Text))
    EXPECT_EQ(op->text.find("sk-hidden"), std::string::npos) << op->text;
}

TEST(ModelCards, ConnectionTestAgainstTheMock) {
  MockModelServer mock;
  ModelConfig m = model("mock", mock.base_url() + "/v1");
  m.api_key = "sk-test";
  SettingsFixture f(with_models({m}));
  // Unsaved edits are what is tested.
  f.app->config.models[0].model = "edited-model";
  ASSERT_TRUE(f.click("model-test"));
  EXPECT_TRUE(f.has_text("测试中…"));
  ASSERT_TRUE(f.pump_until([&] { return !f.texts_with("√ 正常（耗时 ").empty(); }));
  EXPECT_EQ(mock.requests().back().json().value("model", ""), "edited-model");
  // A long error shows its first 40 characters, the whole on hover.
  mock.set_default("/v1/chat/completions", ScriptedResponse::raw(500, std::string(60, 'e')));
  ASSERT_TRUE(f.click("model-test"));
  ASSERT_TRUE(f.pump_until([&] { return !f.texts_with("× ").empty(); }));
  const std::string shown = f.texts_with("× ").front();

  // The cross and the space after it are 2 characters, and 2 + 40 = 42. The count is of
  // characters; the cross takes more than one byte in UTF-8.
  EXPECT_EQ(char_count(shown), 42u);
  f.gui.hover(f.gui.record().find_text(shown)->rect.center(), f.body);
  // The result keeps the whole message, so shortening is a matter of drawing and the hover text
  // can show all of it.
  EXPECT_TRUE(f.has_text(f.app->config_test_results.at(0).second));
}

// Seconds are rounded to one decimal: 1290 ms gives 1.3, 40 ms gives 0.0, and a whole number keeps
// its .0.
TEST(ModelCards, TestSuccessTextHasOneDecimal) {
  EXPECT_EQ(test_success_text(std::chrono::milliseconds(1290)), "正常（耗时 1.3s）");
  EXPECT_EQ(test_success_text(std::chrono::milliseconds(40)), "正常（耗时 0.0s）");
  EXPECT_EQ(test_success_text(std::chrono::seconds(12)), "正常（耗时 12.0s）");
}

TEST(ModelCards, TheKeyIsMaskedAndNeverShownOrLogged) {
  MockModelServer mock;
  // Any path the test or the fetch may try gets an answer that repeats the key, so every error
  // text here would leak it unless it is removed.
  mock.set_fallback(ScriptedResponse::raw(403, "denied for sk-very-secret"));
  SettingsFixture f(with_models({model("k", mock.base_url() + "/v1")}));
  ASSERT_TRUE(f.type_into("model-api-key", 0, "sk-very-secret"));
  EXPECT_EQ(f.app->config.models[0].api_key, "sk-very-secret");
  ASSERT_TRUE(f.click("model-test"));
  // Waits for the running mark to go, not for a certain text, since the point is what the answer
  // looks like when it comes.
  ASSERT_TRUE(f.pump_until([&] { return !f.app->config_tests_running.count(0); }));
  ASSERT_TRUE(f.click("model-fetch"));
  ASSERT_TRUE(f.pump_until([&] { return !f.app->model_list_fetching.count(0); }));
  // Hover every text on the page: no text drawn, hover or status holds the key.
  f.frame();
  // The rectangles are copied before the loop because each hover draws new frames, which replace
  // the record the pointers refer to.
  std::vector<Rect> spots;
  for (const PaintOp* op : f.gui.record().of_kind(OpKind::Text)) spots.push_back(op->rect);
  for (const PaintOp* op : f.gui.record().of_kind(OpKind::Hit)) spots.push_back(op->rect);
  for (const Rect& r : spots) {
    f.gui.hover(r.center(), f.body);
    for (const PaintOp* op : f.gui.record().of_kind(OpKind::Text))
      ASSERT_EQ(op->text.find("sk-very-secret"), std::string::npos) << op->text;
  }
  EXPECT_EQ(f.app->config_test_results.at(0).second.find("sk-very-secret"), std::string::npos);
  const auto log = f.data.path() / "debug.log";
  // The log may not have been created in this run, in which case there is nothing to search.
  if (std::filesystem::exists(log)) {
    EXPECT_EQ(test::read_all(log).find("sk-very-secret"), std::string::npos);
  }
}

// Ticking the option changes the working copy and starts a query straight away, before any save.
// The row then goes from running to an amount or a failure, and unticking hides it.
TEST(ModelCards, BalanceRowStatesAndRequests) {
  const ProviderPreset& ds = PROVIDER_PRESETS[0];
  ModelConfig m = model("ds", std::string(ds.openai_base_url));
  SettingsFixture f(with_models({m, model("plain")}));
  std::vector<std::string> started;
  // Replaces the start of a query with a list of names, so no request goes out and each answer
  // below is sent by hand at a chosen moment.
  f.app->balance_query_starter = [&](BalanceQueryJob job) { started.push_back(job.config.name); };
  f.frame();
  EXPECT_EQ(f.texts_with("查询余额").size(), 1u);  // only the card with an endpoint
  EXPECT_FALSE(f.has_text("未查询"));
  ASSERT_TRUE(f.click("model-balance/0"));
  EXPECT_TRUE(f.app->config.models[0].query_balance);
  EXPECT_FALSE(f.app->saved_config.models[0].query_balance);
  EXPECT_EQ(started, std::vector<std::string>{"ds"});
  f.frame();
  EXPECT_TRUE(f.has_text("查询中…"));
  // Twice before the answer: still one query.
  ASSERT_TRUE(f.click("立即查询余额"));
  // The first query has not been answered, so the second request is dropped and the count stays at
  // 1.
  EXPECT_EQ(started.size(), 1u);
  // Balance answers are matched to a card by its name, unlike model lists and test results, which
  // use its index.
  f.app->ui_tx.send(ui_message::BalanceResult{"ds", Balance{110, "CNY"}});
  pump_events(*f.app);
  f.frame();
  EXPECT_TRUE(f.has_text("¥110.00"));
  f.gui.hover(f.gui.record().find_text("¥110.00")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text("刚刚"));
  // A later failure takes the place of the amount, so an old balance is not shown as if it were
  // current.
  f.app->ui_tx.send(ui_message::BalanceResult{"ds", fail("余额接口返回 401 Unauthorized: x")});
  pump_events(*f.app);
  f.frame();
  EXPECT_TRUE(f.has_text("× 查询失败"));
  // Unticking only clears the option.
  ASSERT_TRUE(f.click("model-balance/0"));
  EXPECT_FALSE(f.app->config.models[0].query_balance);
  EXPECT_FALSE(f.has_text("× 查询失败"));
  // The count is still 1: unticking does not start a query.
  EXPECT_EQ(started.size(), 1u);
}
