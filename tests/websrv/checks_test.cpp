/*
 * Pins down the rules a request meets at the task-library server: which origins and hosts pass,
 * how sources are keyed and limited, and the exact headers and JSON of an answer. The checks are
 * called directly with plain values, so no socket or server thread is involved. Time is passed in
 * as well, which lets the rate-limit test step through seconds without waiting. Expected texts are
 * compared byte for byte, so a change of wording or header order shows up here.
 */
#include "websrv/checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vorrel;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view SITE = "https://tasks.vorrel.app";

TEST(OriginCheck, AllowsNoOriginTheSiteInAnyCaseAndLoopbackWebOrigins) {
  // A missing origin passes but an empty one does not. The site is matched in any letter case,
  // loopback origins only in lower case. Names that merely begin with an allowed one are refused,
  // and so is the site with a port added.
  struct Case {
    std::optional<std::string_view> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"https://tasks.vorrel.app", true},
      {"HTTPS://TASKS.VORREL.APP", true},
      {"http://localhost:5173", true},
      {"https://localhost", true},
      {"http://127.0.0.1:3000", true},
      {"http://127.0.0.1/path", true},
      {"", false},
      {"null", false},
      {"HTTP://localhost:5173", false},
      {"http://LOCALHOST:5173", false},
      {"http://localhost.evil.test", false},
      {"http://127.0.0.1.evil.test:80", false},
      {"http://[::1]:3000", false},
      {"https://tasks.vorrel.app.evil.test", false},
      {"https://tasks.vorrel.app:8443", false},
      {"ftp://localhost", false},
      {"http://127.0.0.2:8000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(c.origin, SITE), c.allowed) << (c.origin ? *c.origin : "(none)");
  }
}

// A pack from a web page whose rule would send every copy to a model starts with its
// links off, whatever the task's permissions; a local program's pack is the user's own.
TEST(SubmissionLinks, AWebPackThatWouldSendCopiesUnaskedStartsUnlinked) {
  AiTask oneshot;
  oneshot.name = "翻译";
  oneshot.rule = "全部";
  oneshot.executor = Executor::Api;
  oneshot.perm_mode = PermMode::Ask;
  TaskSubmission sub{"https://tasks.vorrel.app", {}};
  sub.pack.tasks = {oneshot};
  sub.pack.rules = {AutoRule{"全部", ""}};
  EXPECT_TRUE(submission_starts_unlinked(Config{}, sub, MergeChoices{}));
  // Asking before each run is enough to let the links start on, even for a pack from the web.
  sub.pack.rules[0].confirm = true;
  EXPECT_FALSE(submission_starts_unlinked(Config{}, sub, MergeChoices{}));
  // Back to the first state, so that the cleared origin is the only difference from the refused
  // case.
  sub.pack.rules[0].confirm = false;
  sub.origin.clear();
  EXPECT_FALSE(submission_starts_unlinked(Config{}, sub, MergeChoices{}));
}

TEST(HostCheck, OnlyTheTwoLoopbackNamesBareOrWithTheServersPort) {
  // Unlike a missing origin, a missing host is refused. The port has to match as written: "08996"
  // fails although it is the same number.
  struct Case {
    std::optional<std::string_view> host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:8996", true},   {"localhost", true},
      {"localhost:8996", true},  {std::nullopt, false},      {"", false},
      {"LOCALHOST:8996", false}, {"127.0.0.1:8997", false},  {"localhost:08996", false},
      {"evil.test", false},      {"127.0.0.1:8996 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, 8996), c.allowed) << (c.host ? *c.host : "(none)");
}

TEST(TargetPath, EndsAtTheQueryOrFragment) {
  EXPECT_EQ(target_path("/api/ping?x=1#y"), "/api/ping");
  // Whichever mark comes first ends the path, so a "?" inside the fragment plays no part.
  EXPECT_EQ(target_path("/api/ping#y?x"), "/api/ping");
  EXPECT_EQ(target_path("/api/ping/"), "/api/ping/");
  EXPECT_EQ(target_path(""), "");
}

TEST(RateKey, SchemeAndHostLowerCasedWithoutPortOrPath) {
  EXPECT_EQ(rate_key(std::nullopt), "本机");
  EXPECT_EQ(rate_key("http://localhost:3000"), "http://localhost");
  // Same key as port 3000 above, so pages on several ports of one host share one allowance.
  EXPECT_EQ(rate_key("http://localhost:3001/x"), "http://localhost");
  EXPECT_EQ(rate_key("HTTPS://Tasks.Vorrel.App"), "https://tasks.vorrel.app");
  EXPECT_NE(rate_key("https://localhost"), rate_key("http://localhost"));
}

TEST(DebugForm, QuotesTheValueAndEscapesWhatWouldBreakTheLine) {
  EXPECT_EQ(debug_form(std::nullopt), "None");
  EXPECT_EQ(debug_form("http://localhost:5173"), R"(Some("http://localhost:5173"))");
  EXPECT_EQ(debug_form("a\"b\\c\td\re\nf"), R"(Some("a\"b\\c\td\re\nf"))");
  // The length is given by hand: ESC, four printable characters and DEL make 6 bytes. ESC is
  // escaped, DEL goes through as it is.
  EXPECT_EQ(debug_form(std::string_view("\x1b[31m\x7f", 6)), "Some(\"\\u001b[31m\x7f\")");
  EXPECT_EQ(debug_form("主机"), R"(Some("主机"))");
  // A byte that is not valid UTF-8 comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(debug_form("a\xff"), "Some(\"a\xEF\xBF\xBD\")");
}

TEST(JsonResponse, FixedHeadersInOrderWithTheCorsEchoAfterTheContentType) {
  auto with = json_response(200, "{}", std::string("HTTP://Localhost:1"));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json; charset=utf-8"},
      {"Access-Control-Allow-Origin", "HTTP://Localhost:1"},
      {"Vary", "Origin"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "content-type, x-vorrel"},
      {"Access-Control-Max-Age", "600"},
      {"Access-Control-Allow-Private-Network", "true"},
  };
  EXPECT_EQ(with.headers, expected);
  EXPECT_EQ(with.status, 200);
  EXPECT_EQ(with.body, "{}");

  auto without = json_response(403, "x", std::nullopt);
  // Removes entries 1 and 2, the echoed origin and Vary; the range excludes its end. The other
  // headers stay, on a refusal too.
  expected.erase(expected.begin() + 1, expected.begin() + 3);
  EXPECT_EQ(without.headers, expected);
}

TEST(ErrorBody, EveryMessageGivesJsonThatParsesBackToTheText) {
  // The shown text differs from the message in two ways. Each CR and each LF becomes a space, so
  // CRLF leaves two. Each broken UTF-8 byte becomes one U+FFFD, so the cut-off pair at the end
  // gives two.
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"来源不允许", "来源不允许"},
      {"say \"hi\" \\ back", "say \"hi\" \\ back"},
      {"line\r\nbreak\nhere", "line  break here"},
      {"tab\there \x01 bell\x07", "tab\there \x01 bell\x07"},
      {"bad \xff\xfe utf-8 \xe4\xb8", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8 \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto body = error_body(c.message);
    // With exceptions turned off, bad JSON gives a discarded value, which the next line catches
    // before the lookup.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << body;
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.at("error").get<std::string>(), c.shown) << body;
  }
  EXPECT_EQ(error_body("提交内容过大"), R"({"error":"提交内容过大"})");
  EXPECT_EQ(error_body("a \"q\""), R"({"error":"a \"q\""})");
}

TEST(SubmissionTimes, OneAcceptancePerSourceAndIntervalAndAFewOverAllSources) {
  SubmissionTimes t;
  auto t0 = MonoClock::time_point{} + 100s;
  ASSERT_TRUE(t.allows("a", t0));
  // Asking and recording are separate steps: allows alone does not use up a source's turn.
  t.record("a", t0);
  EXPECT_FALSE(t.allows("a", t0 + 500ms));
  EXPECT_TRUE(t.allows("b", t0 + 500ms));

  // A few sources within one interval, then the limit over all of them.
  t.record("b", t0 + 500ms);
  t.record("c", t0 + 600ms);
  // "d" is new, but a, b and c were all accepted within the last second, and three is the limit.
  EXPECT_FALSE(t.allows("d", t0 + 700ms));
  EXPECT_TRUE(t.allows("a", t0 + 1000ms));  // "a" has left the window...
  EXPECT_EQ(t.size(), 2u);                  // ...and the table
  // Only b and c still count, so there is room for a third.
  EXPECT_TRUE(t.allows("d", t0 + 1000ms));
  // "b" was recorded at 500 ms; 999 ms later its interval is not yet over, whereas exactly 1000 ms
  // was enough for "a".
  EXPECT_FALSE(t.allows("b", t0 + 1499ms));

  // Entries older than the interval are dropped, so the table does not grow.
  auto later = t0 + 10s;
  for (int i = 0; i < 1000; ++i) {
    auto now = later + std::chrono::milliseconds(1000 * i);
    auto key = "source-" + std::to_string(i);
    // Each round comes a full interval after the last, so this call drops the previous source
    // before record adds the new one, leaving a single entry.
    ASSERT_TRUE(t.allows(key, now));
    t.record(key, now);
  }
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
