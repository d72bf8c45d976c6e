// The balance request against a loopback server, and the search of its answer.
#include "ai/api/balance.h"

#include <gtest/gtest.h>

#include "ai/api/client.h"
#include "support/mock_model_server.h"

using namespace vorrel;
using namespace vorrel::test;

namespace {

// Checks the balance lookup from its smallest step outwards: first how a JSON key name is ranked,
// then how a reply body is searched and the result formatted, then whole requests to a loopback
// server. The parsing tests need no server, while the request tests build their URL from a mock
// server and read back what it received. KEY is shared by the request and configuration tests. It
// is long and distinctive enough to be searched for in headers and error texts, where finding it
// in the wrong place means a leak.
constexpr const char* KEY = "sk-secret-balance-key";

std::string balance_url(const MockModelServer& s) { return s.base_url() + "/user/balance"; }

// The rank is read from words inside the name, without regard to case: Total_Balance gets 1. A
// word of spending shuts a key out even if it also names a balance, so used_balance has no rank
// while granted_balance has 2.
TEST(Balance, KeyRanks) {
  struct Case {
    const char* key;
    // A smaller number is a better match. No value means the key is not a candidate at all.
    std::optional<int> rank;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"available_balance", 0},
      {"total_available_balance", 0},
      {"Total_Balance", 1},
      {"balance", 2},
      {"granted_balance", 2},
      {"remaining", 3},
      {"remaining_quota", 3},
      {"quota", 4},
      {"used_balance", std::nullopt},
      {"used_quota", std::nullopt},
      {"balance_usage", std::nullopt},
      {"total_cost", std::nullopt},
      {"spent_quota", std::nullopt},
      {"consumed_balance", std::nullopt},
      {"expense", std::nullopt},
      {"amount", std::nullopt},
      {"currency", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(balance_key_rank(c.key), c.rank) << c.key;
}

TEST(Balance, SearchOfTheAnswer) {
  struct Case {
    const char* body;
    // Compared exactly, without a tolerance: the finite amounts here are whole numbers, which a
    // double holds exactly, and infinity equals itself.
    double amount;
    std::optional<std::string> currency;
    const char* shown;
  };
  // In the row with " +2.5e1 " the blanks and the plus sign are accepted and the amount is 25.
  // There quota sorts before unit, so the currency is met after the amount and must still be
  // joined to it.
  const Case cases[] = {
      // Members are visited in byte order: balance (rank 2), currency, then
      // total_balance (rank 1) wins.
      {R"({"data":{"total_balance":"110.00","currency":"cny","balance":10}})", 110, "CNY", "¥110.00"},
      // DeepSeek's documented answer.
      {R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.00",)"
       R"("granted_balance":"10.00","topped_up_balance":"100.00"}]})",
       110, "CNY", "¥110.00"},
      {R"({"data":{"remain_quota":5,"used_quota":9}})", 5, std::nullopt, "5.00"},
      {R"({"currency":"usd","balance":3})", 3, "USD", "$3.00"},
      {R"({"unit":"credits","balance":3})", 3, "CREDITS", "3.00 CREDITS"},
      {R"({"balance":-5,"currency":"CNY"})", -5, "CNY", "¥-5.00"},
      // An equal rank keeps the earlier candidate; arrays walk under their own name.
      {R"({"a_balance":1,"b_balance":2})", 1, std::nullopt, "1.00"},
      {R"({"balance":[7,8]})", 7, std::nullopt, "7.00"},
      // A currency text longer than 8 bytes is not a currency; the first one found stays.
      {R"({"coin":"VERYLONGCOIN","unit":"eur","x_unit":"gbp","quota":" +2.5e1 "})", 25, "EUR", "€25.00"},
      {R"({"balance":"1e999"})", std::numeric_limits<double>::infinity(), std::nullopt, "inf"},
  };
  for (const auto& c : cases) {
    auto b = parse_balance_body(c.body);
    ASSERT_TRUE(b) << c.body << " → " << b.error().full_text();
    EXPECT_EQ(b->amount, c.amount) << c.body;
    EXPECT_EQ(b->currency, c.currency) << c.body;
    EXPECT_EQ(format_balance(*b), c.shown) << c.body;
  }
}

// A string counts as an amount only if the whole of it is a number. "1.2.3" and "1 2" start with
// one and are still refused, which leaves no balance field in the body.
TEST(Balance, StringsThatAreNotNumbers) {
  for (const char* text : {"abc", "", ".", "1e", "1.2.3", "0x10", "nan(1)", "1 2", "--1", "inff"}) {
    // The text is pasted into the JSON unescaped, so an entry added here must hold no quote or
    // backslash.
    std::string body = std::string(R"({"balance":")") + text + "\"}";
    auto b = parse_balance_body(body);
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error().full_text(), "响应里没找到余额字段: " + body_snippet(body)) << text;
  }
  // Only acceptance is checked, not the value, because a NaN would not even compare equal to
  // itself.
  for (const char* text : {"3.", ".5", "-0.5", "INF", "Infinity", "NaN", "  7  "}) {
    std::string body = std::string(R"({"balance":")") + text + "\"}";
    EXPECT_TRUE(parse_balance_body(body)) << text;
  }
}

// Currency codes are trimmed and upper-cased before the lookup, so " hkd " gives HK$. A code
// without a sign of its own, such as CHF, follows the amount. The double nearest 0.005 lies
// slightly above it, hence $0.01 and not $0.00.
TEST(Balance, FormatTable) {
  struct Case {
    Balance b;
    const char* shown;
  };
  const Case cases[] = {
      {{12.3, std::nullopt}, "12.30"}, {{1, "RMB"}, "¥1.00"}, {{1, " hkd "}, "HK$1.00"},    {{1, "JPY"}, "JP¥1.00"},
      {{1, "TWD"}, "NT$1.00"},         {{1, "GBP"}, "£1.00"}, {{12.3, "CHF"}, "12.30 CHF"}, {{0.005, "USD"}, "$0.01"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_balance(c.b), c.shown);
}

TEST(Balance, RequestCarriesTheKeyInBothKeyHeadersAndNowhereElse) {
  MockModelServer server;
  // The amount sits inside an array element and the currency beside the array, so the search has
  // to combine values from different levels.
  server.enqueue("/user/balance",
                 ScriptedResponse::json(200, {{"balance_infos", {{{"total_balance", "42.50"}}}}, {"currency", "USD"}}));
  auto b = request_balance(balance_url(server), KEY);
  ASSERT_TRUE(b) << b.error().full_text();
  EXPECT_EQ(*b, (Balance{42.5, "USD"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/user/balance");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + KEY);
  EXPECT_EQ(reqs[0].header("x-api-key"), KEY);
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_EQ(reqs[0].target.find(KEY), std::string::npos);
  // Header names are compared here in their exact spelling, so a new header that carries the key
  // fails the test until it is listed.
  for (const auto& [name, value] : reqs[0].headers) {
    if (name != "Authorization" && name != "x-api-key") {
      EXPECT_EQ(value.find(KEY), std::string::npos) << name;
    }
  }
}

TEST(Balance, FailureTexts) {
  MockModelServer server;
  // 218 characters with a line break, so the expected text depends on both the cutting and the
  // blanking done by body_snippet.
  const std::string long_body = "line one\nline two " + std::string(200, 'x');
  struct Case {
    ScriptedResponse reply;
    std::string text;
  };
  // An empty text marks the bodies that are not JSON. The parser's own wording stands in the
  // middle of those errors, so only their start and end are checked.
  const Case cases[] = {
      {ScriptedResponse::raw(401, R"({"error":"bad key"})"), R"(余额接口返回 401 Unauthorized: {"error":"bad key"})"},
      {ScriptedResponse::raw(599, "odd"), "余额接口返回 599 <unknown status code>: odd"},
      {ScriptedResponse::raw(500, long_body), "余额接口返回 500 Internal Server Error: " + body_snippet(long_body)},
      {ScriptedResponse::raw(200, R"({"balance":"abc"})"), R"(响应里没找到余额字段: {"balance":"abc"})"},
      {ScriptedResponse::raw(200, ""), ""},
      {ScriptedResponse::raw(200, "<html>"), ""},
  };
  for (const auto& c : cases) {
    server.enqueue("/user/balance", c.reply);
    auto b = request_balance(balance_url(server), KEY);
    ASSERT_FALSE(b);
    std::string text = b.error().full_text();
    if (c.text.empty()) {
      EXPECT_TRUE(text.starts_with("响应不是合法 JSON: ")) << text;
      EXPECT_TRUE(text.ends_with("（" + body_snippet(c.reply.body) + "）")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(text.find(KEY), std::string::npos) << text;
  }
}

TEST(Balance, TransportFailuresNeverShowTheKey) {
  std::string url;
  {
    MockModelServer gone;
    url = balance_url(gone);
  }  // nothing listens there any more
  auto refused = request_balance(url, KEY);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full_text().starts_with("请求失败: ")) << refused.error().full_text();
  EXPECT_EQ(refused.error().full_text().find(KEY), std::string::npos);

  // A key that would split the header is refused before anything is sent.
  MockModelServer server;
  // The line break would end the key's header and turn the rest into a header of its own.
  const std::string bad_key = std::string(KEY) + "\r\nX-Evil: 1";
  auto split = request_balance(balance_url(server), bad_key);
  ASSERT_FALSE(split);
  EXPECT_TRUE(split.error().full_text().starts_with("请求失败: "));
  // Looks for KEY, the first part of the bad key, so a message that quotes the value only up to
  // the line break would fail too.
  EXPECT_EQ(split.error().full_text().find(KEY), std::string::npos) << split.error().full_text();
  EXPECT_EQ(server.request_count(), 0u);
}

// The first two configurations have a key, so the missing endpoint is the only thing that can stop
// them. The third gets as far as the key check, which shows that the host is matched without
// regard to case and that the path after it does not matter.
TEST(Balance, ConfigurationWithoutEndpointOrKey) {
  ModelConfig cfg;
  cfg.base_url = "https://api.kimi.com/coding/v1";
  cfg.api_key = KEY;
  EXPECT_EQ(query_balance(cfg).error().full_text(), "该服务商没有已知的余额接口");
  cfg.base_url = "http://127.0.0.1:1/v1";
  EXPECT_EQ(query_balance(cfg).error().full_text(), "该服务商没有已知的余额接口");
  cfg.base_url = "https://API.DeepSeek.com/anthropic";
  cfg.api_key.clear();
  EXPECT_EQ(query_balance(cfg).error().full_text(), "未配置 API Key，请先在「设置」中填写");
}

}  // namespace
