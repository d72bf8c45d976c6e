/*
 * Tests the update check in three layers: parse_version on plain strings, check_update against a
 * mock server's /version.json, and update_check_thread, which sends the outcome as a message and
 * may ask for a repaint. The outcome is nested: the outer result tells whether a manifest was
 * fetched and read, the inner optional whether it names a newer version. CheckUpdate holds the
 * server and the source pointing at it; UpdateThread derives from it and adds the shared state and
 * a repaint counter.
 */
#include "app/runs/update.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/mock_model_server.h"
#include "support/temp_dir.h"

using namespace vorrel;
using test::MockModelServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

TEST(ParseVersion, AcceptsOneToThreeNumbersAfterAnyLeadingV) {
  struct Case {
    const char* text;
    // Each number has to fit 32 unsigned bits: 4294967295 is accepted, while 4294967296 refuses
    // the text instead of wrapping round to 0.
    std::optional<ParsedVersion> want;
  };
  // White space goes from both ends first, then the leading v's, so " v1" parses and "v 1" does
  // not. The rest is split at dots; a number may have one plus sign and leading zeros. Missing
  // numbers are 0, so v1.1 gives 1, 1, 0, but an empty one, as in 1..0, refuses the text.
  const Case cases[] = {
      {"1.0.1", ParsedVersion{1, 0, 1}},
      {"v1.1", ParsedVersion{1, 1, 0}},
      {"V2", ParsedVersion{2, 0, 0}},
      {" \t1.0.1\n", ParsedVersion{1, 0, 1}},
      {"\u30001.0.1\u00a0", ParsedVersion{1, 0, 1}},  // Unicode spaces count as white space
      {"vv1.0.1", ParsedVersion{1, 0, 1}},
      {"vVv3.2.1", ParsedVersion{3, 2, 1}},
      {"+1.0.1", ParsedVersion{1, 0, 1}},
      {"1.+2.+3", ParsedVersion{1, 2, 3}},
      {"01.00.000", ParsedVersion{1, 0, 0}},
      {"1", ParsedVersion{1, 0, 0}},
      {"4294967295", ParsedVersion{4294967295u, 0, 0}},
      {"0.0.4294967295", ParsedVersion{0, 0, 4294967295u}},
      {"1.0.0.1", std::nullopt},
      {"1..0", std::nullopt},
      {"1.0.", std::nullopt},
      {".1", std::nullopt},
      {"1.0-beta", std::nullopt},
      {"1.0.0 rc", std::nullopt},
      {"1. 0", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"v", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"1.x", std::nullopt},
      {" v1", ParsedVersion{1, 0, 0}},
      {"v 1", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit is not a digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.want);
  }
}

class CheckUpdate : public ::testing::Test {
 protected:
  test::TempDataDir data;
  MockModelServer server;
  UpdateSource source() const { return UpdateSource{server.base_url(), 5s}; }
  Result<std::optional<VersionFile>> check_with(ScriptedResponse r) {
    // Replaces the standing reply, so a table of cases can go through one server without replies
    // left over from the case before.
    server.set_default("/version.json", std::move(r));
    return check_update(source());
  }
};

TEST_F(CheckUpdate, ANewerManifestIsReturnedWholeAndNothingElseIs) {
  struct Case {
    std::string version;
    bool newer;
  };
  // 1.0.0 is not newer and 1.0.1 is, which puts the program's own version at 1.0.0; these rows
  // depend on it. The first number decides before the second, so 0.4294967295 is older.
  const Case cases[] = {
      {"1.0.1", true},      {"v1.1", true},       {"V2", true},       {" 1.0.1 ", true},     {"vv1.0.1", true},
      {"+1.0.1", true},     {"4294967295", true}, {"1.0.0", false},   {"1", false},          {"1.0", false},
      {"01.00.000", false}, {"0.9.9", false},     {"0.99.99", false}, {"1.0.0.1", false},    {"1..0", false},
      {"1.0-beta", false},  {"1.0.0 rc", false},  {"", false},        {"4294967296", false}, {"0.4294967295", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The field extra is unknown to the reader and must not turn the manifest into an error.
    nlohmann::json body = {{"version", c.version}, {"notes", "修复若干问题"}, {"extra", 1}};
    auto got = check_with(ScriptedResponse::json(200, body));
    // Holds for unreadable versions as well: "1.0-beta" is no failure, it just counts as not
    // newer.
    ASSERT_TRUE(got) << got.error().full_text();
    if (c.newer) {
      ASSERT_TRUE(*got);
      // The version comes back as the server wrote it, so " 1.0.1 " keeps its spaces; the parsed
      // numbers serve only the comparison.
      EXPECT_EQ(**got, (VersionFile{c.version, "修复若干问题"}));
    } else {
      EXPECT_FALSE(*got);
    }
  }
  // One plain GET of the manifest, without headers of the program's own.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs.back().target, "/version.json");
  EXPECT_FALSE(reqs.back().has_header("Authorization"));
  EXPECT_FALSE(reqs.back().has_header("Content-Type"));
}

TEST_F(CheckUpdate, NotesAreOptional) {
  auto got = check_with(ScriptedResponse::raw(200, R"({"version":"2.0.0"})", "application/json"));
  ASSERT_TRUE(got) << got.error().full_text();
  ASSERT_TRUE(*got);
  // A missing notes field becomes an empty string; a null one is an error, as the next test's
  // table shows.
  EXPECT_EQ(**got, (VersionFile{"2.0.0", ""}));
}

TEST_F(CheckUpdate, BadStatusOrManifestIsAnErrorWithItsCause) {
  struct Case {
    const char* name;
    ScriptedResponse reply;
    const char* cause;  // found in the error's full text
  };
  // The bodies are raw text because a json value keeps one entry per key and could not express the
  // duplicate fields, nor the truncated or empty body.
  const Case cases[] = {
      {"404", ScriptedResponse::raw(404, "not here"), "404"},
      {"503", ScriptedResponse::raw(503, "busy"), "503"},
      {"html", ScriptedResponse::raw(200, "<html><body>hello</body></html>", "text/html"), "JSON"},
      {"no version", ScriptedResponse::raw(200, R"({"notes":"x"})"), "missing field `version`"},
      {"duplicate version", ScriptedResponse::raw(200, R"({"version":"2.0.0","version":"3.0.0"})"),
       "duplicate field `version`"},
      {"duplicate notes", ScriptedResponse::raw(200, R"({"version":"2.0.0","notes":"a","notes":"b"})"),
       "duplicate field `notes`"},
      {"version not a string", ScriptedResponse::raw(200, R"({"version":2})"), "invalid type"},
      {"notes null", ScriptedResponse::raw(200, R"({"version":"2.0.0","notes":null})"), "invalid type"},
      {"not an object", ScriptedResponse::raw(200, R"("2.0.0")"), "invalid type"},
      {"truncated", ScriptedResponse::raw(200, R"({"version":"2.0)"), "line 1"},
      {"empty body", ScriptedResponse::raw(200, ""), "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_with(c.reply);
    ASSERT_FALSE(got);
    // The headline is the same for each failure, so only the cause tells the cases apart.
    EXPECT_EQ(got.error().message, "检查更新失败");
    EXPECT_NE(got.error().full_text().find(c.cause), std::string::npos) << got.error().full_text();
  }
}

TEST_F(CheckUpdate, ASlowServerIsCutOffAtTheBound) {
  auto reply = ScriptedResponse::json(200, {{"version", "9.0.0"}});
  reply.delay = 30s;  // the server's stop cuts this short
  server.set_default("/version.json", reply);
  auto t0 = std::chrono::steady_clock::now();
  auto got = check_update(UpdateSource{server.base_url(), 300ms});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "检查更新失败");
  EXPECT_LT(took, 20s);  // bounded by the time-out, not by the server
  // Only the fields of a default source are read here; no request goes out to the default address.
  EXPECT_EQ(UpdateSource{}.timeout, 8000ms);
  EXPECT_EQ(UpdateSource{}.base_url, std::string(UPDATE_BASE_URL));
}

TEST(CheckUpdateOffline, NoServerIsAnError) {
  // No server was started for this port, so the failure comes from the connection and not from a
  // status or a body.
  auto got = check_update(UpdateSource{"http://127.0.0.1:9", 2s});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "检查更新失败");
  // The headline alone would not say why; the reason has to be kept among the causes.
  EXPECT_FALSE(got.error().causes.empty());
}

struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

class UpdateThread : public CheckUpdate {
 protected:
  // ASSERT_TRUE needs a function that returns void, so the database is opened here and not in a
  // constructor. If it fails, the test body is not run and shared is never used while null.
  void SetUp() override {
    auto db = open_db(data.path() / "history.db");
    ASSERT_TRUE(db) << db.error().full_text();
    shared = std::make_unique<SharedState>(Config{}, std::move(*db));
  }
  // Members of the derived class are destroyed before those of the base, so the database goes
  // before the temporary directory in CheckUpdate.
  std::unique_ptr<SharedState> shared;
  CountingGui gui;
};

TEST_F(UpdateThread, SendsOneMessageAndAsksForARepaintOnlyWhileVisible) {
  server.set_default("/version.json", ScriptedResponse::json(200, {{"version", "1.2.0"}, {"notes", "n"}}));
  for (bool visible : {true, false}) {
    SCOPED_TRACE(visible);
    shared->visible = visible;
    gui.repaints = 0;
    // A new channel each round, so the count of one message cannot include one from the round
    // before.
    auto [tx, rx] = make_channel<UiMessage>();
    update_check_thread(tx, gui, *shared, source());
    auto msgs = rx.drain();
    ASSERT_EQ(msgs.size(), 1u);
    auto* m = std::get_if<ui_message::UpdateAvailable>(&msgs[0]);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->result);
    ASSERT_TRUE(*m->result);
    EXPECT_EQ(**m->result, (VersionFile{"1.2.0", "n"}));
    // The message is sent in both rounds; only the repaint depends on visible.
    EXPECT_EQ(gui.repaints.load(), visible ? 1 : 0);
  }
}

TEST_F(UpdateThread, NothingNewerAndErrorsGoAsTheirOutcome) {
  shared->visible = true;
  // Queued replies are used up in order: the first check gets 1.0.0, the second the 404.
  server.enqueue("/version.json", ScriptedResponse::json(200, {{"version", "1.0.0"}}));
  server.enqueue("/version.json", ScriptedResponse::raw(404, "gone"));
  auto [tx, rx] = make_channel<UiMessage>();
  update_check_thread(tx, gui, *shared, source());
  update_check_thread(tx, gui, *shared, source());
  auto msgs = rx.drain();
  ASSERT_EQ(msgs.size(), 2u);
  auto& first = std::get<ui_message::UpdateAvailable>(msgs[0]).result;
  ASSERT_TRUE(first);
  // Success with an empty optional: the manifest was read, but 1.0.0 is not newer.
  EXPECT_FALSE(*first);
  auto& second = std::get<ui_message::UpdateAvailable>(msgs[1]).result;
  ASSERT_FALSE(second);
  // The colon and space after the headline show that a cause follows it in the full text.
  EXPECT_NE(second.error().full_text().find("检查更新失败: "), std::string::npos);
  EXPECT_NE(second.error().full_text().find("404"), std::string::npos);
}

TEST_F(UpdateThread, AGoneReceiverDropsTheMessage) {
  server.set_default("/version.json", ScriptedResponse::json(200, {{"version", "3"}}));
  auto [tx, rx] = make_channel<UiMessage>();
  { auto gone = std::move(rx); }
  update_check_thread(tx, gui, *shared, source());
  // The check got as far as its request, and the call returned normally although its message had
  // no receiver.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
