// The balance label of the title bar: which configurations take part, the texts, and
// how the label shortens as the room shrinks.
#include <gtest/gtest.h>

#include "app/runs/balance.h"
#include "base/text.h"
#include "config/presets.h"
#include "settings_fixture.h"

using namespace vorrel;
using test::SettingsFixture;

namespace {

// Ten points a character: widths in the table below are easy to read.
float ten_per_char(std::string_view s) { return 10.0f * static_cast<float>(char_count(s)); }

ModelConfig balance_config(const std::string& name, bool on = true) {
  ModelConfig m;
  m.name = name;
  m.base_url = std::string(PROVIDER_PRESETS[0].openai_base_url);
  m.query_balance = on;
  return m;
}

}  // namespace

TEST(BalanceTitle, FitTableOfWidths) {
  const std::vector<BalanceTitleEntry> three = {{"A", "¥10.00"}, {"B", "$2.50"}, {"C", "--"}};
  // "余额 A ¥10.00  B $2.50  C --" is 26 characters, "余额 ¥10.00  $2.50  --" 20,
  // "余额 ¥10.00  $2.50 +1" 19, "余额 ¥10.00 +2" 12, "余额 …" 4.
  struct Case {
    float width;
    std::string label;
  } cases[] = {
      {1000, "余额 A ¥10.00  B $2.50  C --"},
      {260, "余额 A ¥10.00  B $2.50  C --"},
      {259, "余额 ¥10.00  $2.50  --"},
      {200, "余额 ¥10.00  $2.50  --"},
      {199, "余额 ¥10.00  $2.50 +1"},
      {190, "余额 ¥10.00  $2.50 +1"},
      {189, "余额 ¥10.00 +2"},
      {120, "余额 ¥10.00 +2"},
      {119, "余额 …"},
      {0, "余额 …"},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_balance_label(three, c.width, ten_per_char), c.label) << c.width;

  // One configuration: no names, no "+n" step.
  const std::vector<BalanceTitleEntry> one = {{"A", "¥110.00"}};
  EXPECT_EQ(fit_balance_label(one, 100, ten_per_char), "余额 ¥110.00");
  EXPECT_EQ(fit_balance_label(one, 99, ten_per_char), "余额 …");
  // Two: too wide with names, fits without.
  const std::vector<BalanceTitleEntry> two = {{"甲", "1.00"}, {"乙", "2.00"}};
  EXPECT_EQ(fit_balance_label(two, 170, ten_per_char), "余额 甲 1.00  乙 2.00");
  EXPECT_EQ(fit_balance_label(two, 169, ten_per_char), "余额 1.00  2.00");
  EXPECT_EQ(balance_label_parts(two, true), (std::vector<std::string>{"甲 1.00", "乙 2.00"}));
}

namespace {
// The label is measured with the toolkit's fonts: inside a frame.
std::optional<BalanceLabel> view_in_frame(SettingsFixture& f, float width, MonoClock::time_point now) {
  std::optional<BalanceLabel> v;
  f.gui.frame([&] { v = balance_title_view(*f.app, width, now); });
  return v;
}
}  // namespace

TEST(BalanceTitle, ViewOfTheSavedConfigurations) {
  SettingsFixture f;
  EXPECT_FALSE(view_in_frame(f, 500, MonoClock::now()));
  Config c;
  c.models = {balance_config("A"), balance_config("off", false), balance_config("B"), balance_config("C")};
  c.models.push_back(ModelConfig{.name = "no endpoint", .base_url = "https://x/v1", .query_balance = true});
  f.app->saved_config = c;
  const auto now = MonoClock::now();
  auto view = view_in_frame(f, 1000, now);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->label, "余额 A …  B …  C …");
  EXPECT_EQ(view->tooltip, "A：未查询\nB：未查询\nC：未查询");
  f.app->balances["A"] = BalanceEntry{Balance{110, "CNY"}, now - std::chrono::seconds(180)};
  f.app->balances["B"] = BalanceEntry{fail("请求失败: x"), now};
  view = view_in_frame(f, 1000, now);
  EXPECT_EQ(view->label, "余额 A ¥110.00  B --  C …");
  EXPECT_EQ(view->tooltip, "A：¥110.00（3分钟前）\nB：查询失败 — 请求失败: x\nC：未查询");
  // Only the working copy asks: the title bar waits for the save.
  f.app->saved_config.models = {balance_config("A", false)};
  f.app->config.models = {balance_config("A", true)};
  EXPECT_FALSE(view_in_frame(f, 1000, now));
}

TEST(BalanceTitle, OneConfigurationBeforeItsFirstAnswer) {
  SettingsFixture f;
  f.app->saved_config.models = {balance_config("only")};
  auto view = view_in_frame(f, 2, MonoClock::now());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->label, "余额 …");
  EXPECT_EQ(view->tooltip, "only：未查询");
}

TEST(BalanceTitle, TheTitleBarShowsTheLabelThroughItsHook) {
  test::PanelFixture f;
  // As the App binds it.
  f.app->panel.hooks.balance_title_view = [&f](float w) { return balance_title_view(*f.app, w); };
  f.app->saved_config.models = {balance_config("A")};
  f.app->balances["A"] = BalanceEntry{Balance{3, "USD"}, MonoClock::now()};
  f.frame();
  EXPECT_TRUE(f.has_text("余额 $3.00"));
  ASSERT_TRUE(f.click("刷新余额"));
  EXPECT_EQ(f.balance_refreshes, 1);
}
