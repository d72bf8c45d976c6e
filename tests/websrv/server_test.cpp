// The running server answered over real loopback connections, byte for byte.
#include "websrv/server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "websrv/raw_http.h"
#include "websrv/server_fixture.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;

namespace {

// The table and the intake test compare the whole body with this text, so a change of member order
// or spacing in the ping answer fails them as well.
const std::string PING_OK = R"({"app":"vorrel","version":"1.0.0","accepting":true})";
// A valid pack, also sent in rows that expect a refusal: there the status can only come from the
// request line or the headers, not from the tasks. Its first five bytes are ASCII, so the chunked
// row can cut after them without splitting a character.
const std::string TWO_TASKS =
    R"([{"name":"翻译","kind":"Text","prompt":"译：{content}"},{"name":"摘要","kind":"Text","prompt":"{content}"}])";

// The port is known only once a fixture runs, so the table holds $HOST and $PORT, and both
// requests and expected log lines pass through here.
std::string replace_vars(std::string s, const ServerFixture& f) {
  s = replace_all(s, "$HOST", f.host());
  return replace_all(s, "$PORT", std::to_string(f.port()));
}

// Builds a new list and leaves the placeholders in the source, which is filled again for the next
// server.
std::vector<std::string> fill(const std::vector<std::string>& lines, const ServerFixture& f) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(replace_vars(l, f));
  return out;
}

// tasks_json(2) gives t0 and t1 in a bare array, and 0 gives "[]". The names differ, so a pack of
// 21 holds no duplicate that could be refused in place of the count.
std::string tasks_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"name":"t)" + std::to_string(i) + R"(","kind":"Text","prompt":"p"})";
  }
  return out + "]";
}

// A rule here has a name and nothing else. The row with 20 tasks and 20 rules expects 202, so the
// parser has to take a rule without a pattern.
std::string rules_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"name":"r)" + std::to_string(i) + R"("})";
  }
  return out + "]";
}

// A bare array is read as tasks, so rules need the object form. With no "tasks" member, a refusal
// of 21 entries comes from the rules alone.
std::string rules_pack(int n) { return R"({"name":"规则包","rules":)" + rules_json(n) + "}"; }

// Headers that get a valid pack accepted; rows that test a missing or wrong header spell out their
// own list instead. The origin is a loopback one, so rows using this list expect it back in
// Access-Control-Allow-Origin, on refusals too.
const std::vector<std::string> POST_HEADS = {"Host: $HOST", "Origin: http://localhost:3000",
                                             "Content-Type: application/json", "X-Vorrel: 1"};

// One request and what must come back. The rows fill the fields by position, so a new field
// belongs at the end, or the existing rows shift.
struct Case {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::string> lines;
  std::string body;
  int status;
  // Also left empty in the row for a POST without a length, where the log line is checked instead.
  // That body must still parse as JSON.
  std::string answer;               // empty: not compared (HEAD)
  // Without a value the header must be absent; it does not mean unchecked.
  std::optional<std::string> cors;  // expected Access-Control-Allow-Origin
  // Matched as a part of the log, so a row may give just the start of a line. Without a value the
  // log is not looked at.
  std::optional<std::string> log;   // a line debug.log must hold ($HOST/$PORT filled in)
};

// Some rows fix the order of the server's checks. A GET with a bad Host and a good origin gets the
// Host error and no origin echoed, so Host comes first there. A preflight with the same two
// headers gets the origin error, with the origin echoed. Letter case counts in Host but not in the
// site origin or the content type, and an accepted origin goes back exactly as it was sent.
std::vector<Case> cases() {
  // For rows that set their own body framing: the shared headers, then a Content-Length or
  // Transfer-Encoding line.
  auto post = [](std::vector<std::string> extra) {
    // A copy, so the insert below leaves the shared list as it is for the other rows.
    auto l = POST_HEADS;
    l.insert(l.end(), extra.begin(), extra.end());
    return l;
  };
  // Chunk sizes are hexadecimal byte counts. The body over the cap sends 10000, which is 65536
  // spaces, then 2 for "[]": 65538 bytes with no length declared, so the server has to count while
  // it reads. The body within the cap sends 5 bytes and then size() - 5, which counts UTF-8 bytes
  // and not characters, as the framing needs.
  return {
      {"ping with a loopback origin",
       "GET",
       "/api/ping",
       {"Host: 127.0.0.1:$PORT", "Origin: http://localhost:5173"},
       "",
       200,
       PING_OK,
       "http://localhost:5173",
       {}},
      {"ping without origin", "GET", "/api/ping", {"Host: localhost"}, "", 200, PING_OK, {}, {}},
      {"query and fragment ignored", "GET", "/api/ping?x=1#y", {"Host: $HOST"}, "", 200, PING_OK, {}, {}},
      {"trailing slash", "GET", "/api/ping/", {"Host: $HOST"}, "", 404, R"({"error":"没有这个接口"})", {}, {}},
      {"encoded path is not decoded",
       "GET",
       "/api/%70ing",
       {"Host: $HOST"},
       "",
       404,
       R"({"error":"没有这个接口"})",
       {},
       {}},
      {"host in capitals",
       "GET",
       "/api/ping",
       {"Host: LOCALHOST:$PORT", "Origin: http://localhost:1"},
       "",
       403,
       R"({"error":"Host 不合法"})",
       {},
       R"(任务库服务拒绝请求：Host 不合法 Some("LOCALHOST:$PORT"))"},
      {"host with another port",
       "GET",
       "/api/ping",
       {"Host: 127.0.0.1:1"},
       "",
       403,
       R"({"error":"Host 不合法"})",
       {},
       R"(Host 不合法 Some("127.0.0.1:1"))"},
      {"wrong host", "GET", "/api/ping", {"Host: evil.test"}, "", 403, R"({"error":"Host 不合法"})", {}, {}},
      {"missing host",
       "GET",
       "/api/ping",
       {},
       "",
       403,
       R"({"error":"Host 不合法"})",
       {},
       "任务库服务拒绝请求：Host 不合法 None"},
      {"preflight with a bad host",
       "OPTIONS",
       "/api/tasks",
       {"Host: LOCALHOST:$PORT", "Origin: http://localhost:1"},
       "",
       403,
       R"({"error":"来源不允许"})",
       "http://localhost:1",
       R"(任务库服务拒绝预检：path=/api/tasks origin=Some("http://localhost:1") host_ok=false)"},
      {"site origin in capitals",
       "GET",
       "/api/ping",
       {"Host: $HOST", "Origin: HTTPS://TASKS.VORREL.APP"},
       "",
       200,
       PING_OK,
       "HTTPS://TASKS.VORREL.APP",
       {}},
      {"origin that only begins with 127.0.0.1",
       "GET",
       "/api/ping",
       {"Host: $HOST", "Origin: http://127.0.0.1.evil.test"},
       "",
       403,
       R"({"error":"来源不允许"})",
       {},
       R"(任务库服务拒绝来源：Some("http://127.0.0.1.evil.test"))"},
      {"origin null",
       "GET",
       "/api/ping",
       {"Host: $HOST", "Origin: null"},
       "",
       403,
       R"({"error":"来源不允许"})",
       {},
       R"(任务库服务拒绝来源：Some("null"))"},
      {"empty origin",
       "GET",
       "/api/ping",
       {"Host: $HOST", "Origin:"},
       "",
       403,
       R"({"error":"来源不允许"})",
       {},
       R"(任务库服务拒绝来源：Some(""))"},
      {"percent-encoded origin is taken as sent",
       "GET",
       "/api/ping",
       {"Host: $HOST", "Origin: http%3A%2F%2Flocalhost"},
       "",
       403,
       R"({"error":"来源不允许"})",
       {},
       R"(任务库服务拒绝来源：Some("http%3A%2F%2Flocalhost"))"},
      {"origin echoed exactly as sent",
       "GET",
       "/api/ping",
       {"Host: $HOST", "Origin: http://localhost/a%20b"},
       "",
       200,
       PING_OK,
       "http://localhost/a%20b",
       {}},
      {"percent-encoded host",
       "GET",
       "/api/ping",
       {"Host: 127.0.0.1%3A$PORT"},
       "",
       403,
       R"({"error":"Host 不合法"})",
       {},
       {}},
      {"IPv6 loopback origin",
       "GET",
       "/api/ping",
       {"Host: $HOST", "Origin: http://[::1]:3000"},
       "",
       403,
       R"({"error":"来源不允许"})",
       {},
       {}},
      {"origin that starts with the site origin",
       "POST",
       "/api/tasks",
       {"Host: $HOST", "Origin: https://tasks.vorrel.app.evil.test", "Content-Type: application/json", "X-Vorrel: 1"},
       TWO_TASKS,
       403,
       R"({"error":"来源不允许"})",
       {},
       {}},
      {"first of two origins counts",
       "GET",
       "/api/ping",
       {"Host: $HOST", "Origin: http://evil.test", "Origin: http://localhost:1"},
       "",
       403,
       R"({"error":"来源不允许"})",
       {},
       {}},
      {"preflight on an unknown path",
       "OPTIONS",
       "/api/other",
       {"Host: $HOST", "Origin: http://localhost:3000"},
       "",
       403,
       R"({"error":"来源不允许"})",
       "http://localhost:3000",
       R"(任务库服务拒绝预检：path=/api/other origin=Some("http://localhost:3000") host_ok=true)"},
      {"preflight without origin", "OPTIONS", "/api/ping", {"Host: $HOST"}, "", 200, "{}", {}, {}},
      {"preflight of a submission",
       "OPTIONS",
       "/api/tasks",
       {"Host: $HOST", "Origin: http://127.0.0.1:8080", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: content-type,x-vorrel"},
       "",
       200,
       "{}",
       "http://127.0.0.1:8080",
       {}},
      {"HEAD on a known path", "HEAD", "/api/ping", {"Host: $HOST"}, "", 404, "", {}, {}},
      {"DELETE on a known path",
       "DELETE",
       "/api/tasks",
       {"Host: $HOST", "Origin: http://localhost:3000"},
       "",
       404,
       R"({"error":"没有这个接口"})",
       "http://localhost:3000",
       {}},
      {"GET of the submission path",
       "GET",
       "/api/tasks",
       {"Host: $HOST"},
       "",
       404,
       R"({"error":"没有这个接口"})",
       {},
       {}},
      {"POST to ping",
       "POST",
       "/api/ping",
       POST_HEADS,
       TWO_TASKS,
       404,
       R"({"error":"没有这个接口"})",
       "http://localhost:3000",
       {}},
      {"no X-Vorrel header",
       "POST",
       "/api/tasks",
       {"Host: $HOST", "Origin: http://localhost:3000", "Content-Type: application/json"},
       TWO_TASKS,
       415,
       R"({"error":"需要 application/json 与 X-Vorrel 头"})",
       "http://localhost:3000",
       {}},
      {"text/plain",
       "POST",
       "/api/tasks",
       {"Host: $HOST", "Origin: http://localhost:3000", "Content-Type: text/plain", "X-Vorrel: 1"},
       TWO_TASKS,
       415,
       R"({"error":"需要 application/json 与 X-Vorrel 头"})",
       "http://localhost:3000",
       {}},
      {"content type shorter than application/json",
       "POST",
       "/api/tasks",
       {"Host: $HOST", "Content-Type: application/jso", "X-Vorrel:"},
       TWO_TASKS,
       415,
       R"({"error":"需要 application/json 与 X-Vorrel 头"})",
       {},
       {}},
      {"bare task array, content type in capitals, empty X-Vorrel",
       "POST",
       "/api/tasks?from=page",
       {"Host: $HOST", "Content-Type: APPLICATION/JSON; CHARSET=UTF-8", "X-Vorrel:"},
       TWO_TASKS,
       202,
       R"({"ok":true,"tasks":2,"rules":0,"pending":true})",
       {},
       "任务库提交：来源 本机程序，2 个任务 / 0 条规则，等待用户确认"},
      {"declared 65537 bytes, body never sent",
       "POST",
       "/api/tasks",
       post({"Content-Length: 65537"}),
       "",
       413,
       R"({"error":"提交内容过大"})",
       "http://localhost:3000",
       {}},
      {"declared length that is no number", "POST", "/api/tasks", post({"Content-Length: 12x"}), "", 400,
       R"({"error":"请求体读取失败"})", "http://localhost:3000", "任务库服务读取请求体失败："},
      {"chunked body over the cap",
       "POST",
       "/api/tasks",
       post({"Transfer-Encoding: chunked"}),
       "10000\r\n" + std::string(65536, ' ') + "\r\n2\r\n[]\r\n0\r\n\r\n",
       413,
       R"({"error":"提交内容过大"})",
       "http://localhost:3000",
       {}},
      {"chunked body within the cap",
       "POST",
       "/api/tasks",
       post({"Transfer-Encoding: chunked"}),
       "5\r\n" + TWO_TASKS.substr(0, 5) + "\r\n" + fmt::format("{:x}", TWO_TASKS.size() - 5) + "\r\n" +
           TWO_TASKS.substr(5) + "\r\n0\r\n\r\n",
       202,
       R"({"ok":true,"tasks":2,"rules":0,"pending":true})",
       "http://localhost:3000",
       {}},
      {"POST without a length has no body", "POST", "/api/tasks", POST_HEADS, "", 400, "", "http://localhost:3000",
       "任务库服务解析失败：不是有效的任务或库条目文件: "},
      {"21 tasks",
       "POST",
       "/api/tasks",
       POST_HEADS,
       tasks_json(21),
       400,
       R"({"error":"条目过多"})",
       "http://localhost:3000",
       {}},
      {"21 rules",
       "POST",
       "/api/tasks",
       POST_HEADS,
       rules_pack(21),
       400,
       R"({"error":"条目过多"})",
       "http://localhost:3000",
       {}},
      {"20 tasks and 20 rules", "POST", "/api/tasks", POST_HEADS,
       R"({"name":"包","tasks":)" + tasks_json(20) + R"(,"rules":)" + rules_json(20) + "}", 202,
       R"({"ok":true,"tasks":20,"rules":20,"pending":true})", "http://localhost:3000",
       "任务库提交：来源 http://localhost:3000，20 个任务 / 20 条规则，等待用户确认"},
      {"empty pack", "POST", "/api/tasks", POST_HEADS, "{}", 400, R"({"error":"文件中没有任务或规则"})",
       "http://localhost:3000", "任务库服务解析失败：文件中没有任务或规则"},
      {"blank task name",
       "POST",
       "/api/tasks",
       POST_HEADS,
       R"([{"name":" \u3000","kind":"Text","prompt":"p"}])",
       400,
       R"({"error":"配置中存在名称为空的任务"})",
       "http://localhost:3000",
       {}},
  };
}

TEST(TaskLibraryServer, AnswersEveryCaseOfTheTableExactly) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh server per case: the rate limit and the log start empty.
    ServerFixture f;
    // Only the header lines are filled in; a placeholder in a row's target or body would be sent
    // as it stands.
    auto reply = exchange(f.port(), request(c.method, c.target, fill(c.lines, f), c.body));
    // Ends the whole test, not just this row: the rows after it do not run, while a failed EXPECT
    // lets them go on.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(reply->body, c.answer);
    }
    // An answer to HEAD carries no body, and empty text is not valid JSON.
    if (c.method != "HEAD") {
      // With exceptions off, a bad body gives a discarded value, so the check below can report it
      // along with the text.
      auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << reply->body;
    }
    // Compares two optionals: a row without an origin passes only if the header is missing, not if
    // it is empty.
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), c.cors);
    // Vary goes with the echoed origin: present when there is one, absent otherwise.
    EXPECT_EQ(reply->header("Vary"), c.cors ? std::optional<std::string>("Origin") : std::nullopt);
    // From here to Connection the values are the same for each row, so refusals and HEAD answers
    // must carry them too.
    EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(reply->header("Access-Control-Allow-Headers"), "content-type, x-vorrel");
    EXPECT_EQ(reply->header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(reply->header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(reply->header("Connection"), "close");
    if (c.log) {
      EXPECT_NE(f.log().find(replace_vars(*c.log, f)), std::string::npos) << f.log();
    }
    // 202 is the one status that queues a submission. A ping with 200 and a refusal with 403 both
    // expect 0 in the queue and 0 windows shown.
    int accepted = c.status == 202 ? 1 : 0;
    EXPECT_EQ(f.submissions.drain().size(), static_cast<size_t>(accepted));
    // Read with no wait of its own after the reply, so the server has to show the window before
    // the client sees the end of the exchange.
    EXPECT_EQ(f.program->shown.load(), accepted);
  }
}

// Both submissions go to one server and the clock is not advanced between them, so the refused
// first one must not use up the rate limit of the second.
TEST(TaskLibraryServer, AcceptedSubmissionCarriesTheOriginAndPackAndShowsTheWindow) {
  ServerFixture f;
  // The task refers to the rule by its name, and "extra" is a member that must be ignored rather
  // than make the pack invalid.
  std::string pack =
      R"({"name":"写作包","description":"d","tasks":[{"name":"润色","kind":"Text","prompt":"{content}","rule":"长文"}],)"
      R"("rules":[{"name":"长文","pattern":".{200,}"}],"extra":1})";
  auto reply = exchange(f.port(), request("POST", "/api/tasks",
                                          {"Host: " + f.host(), "Origin: http://LOCALHOST.x",
                                           "Content-Type: application/json", "X-Vorrel: 1"},
                                          pack));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);  // host in capitals is no loopback origin

  // The origin has a port and a path, and the custom header says "yes" where other requests say
  // "1" or leave it empty: its presence counts, not its value.
  reply = exchange(f.port(), request("POST", "/api/tasks",
                                     {"Host: " + f.host(), "Origin: http://127.0.0.1:5500/app",
                                      "Content-Type: application/json", "X-Vorrel: yes"},
                                     pack));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->body, R"({"ok":true,"tasks":1,"rules":1,"pending":true})");
  auto sub = f.submissions.try_recv();
  ASSERT_TRUE(sub);
  // The origin is kept as sent, path included, not cut down to scheme, host and port.
  EXPECT_EQ(sub->origin, "http://127.0.0.1:5500/app");
  EXPECT_EQ(sub->pack.name, "写作包");
  // Asserted, because indexing an empty list on the next line would be undefined behaviour.
  ASSERT_EQ(sub->pack.tasks.size(), 1u);
  EXPECT_EQ(sub->pack.tasks[0].rule, "长文");
  ASSERT_EQ(sub->pack.rules.size(), 1u);
  EXPECT_EQ(sub->pack.rules[0].pattern, ".{200,}");
  // Exactly one for two requests: the refused one must not bring the window up. Repaints may be
  // more than one.
  EXPECT_EQ(f.program->shown.load(), 1);
  EXPECT_GE(f.program->repaints.load(), 1);
}

// The request also lacks the content type and the custom header, which gets 415 while intake is
// open. The 403 here means that the intake check comes before the header checks and the parser.
TEST(TaskLibraryServer, ClosedIntakeRefusesEvenAnInvalidBodyAndThePingSaysSo) {
  ServerFixture f;
  f.program->accepting.store(false);
  auto reply = exchange(f.port(), request("POST", "/api/tasks", {"Host: " + f.host()}, "not json"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->body, R"({"error":"已在 Vorrel 设置里关闭接收"})");
  reply = exchange(f.port(), request("GET", "/api/ping", {"Host: " + f.host()}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"app":"vorrel","version":"1.0.0","accepting":false})");
  // Switched while the server runs, so the flag has to be read anew for a request and not kept
  // from the start.
  f.program->accepting.store(true);
  reply = exchange(f.port(), request("GET", "/api/ping", {"Host: " + f.host()}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, PING_OK);
}

// What counts is the answer: whatever part of the bad input gets into the error text must be
// escaped or replaced, or the client could not parse the reply.
TEST(TaskLibraryServer, BodiesWithTabsQuotesAndInvalidUtf8GetAnswersThatParse) {
  // They break in different ways: "tasks":5 is valid JSON of the wrong type, and in \xc3\x28 the
  // second byte does not continue the first. The last one is given a length because a string built
  // from a plain literal would stop at its NUL.
  const std::string bodies[] = {
      "[{\"name\":\"a\tb\",\"kind\":\"Text\",\"prompt\":\"p\"}]",  // raw tab inside a string
      "{\"name\":\"say \\\"hi\\\"\",\"tasks\":5}",
      "[{\"name\":\"\xff\xfe\",\"kind\":\"Text\",\"prompt\":\"p\"}]",
      "{\"name\":\"x\"\n\"tasks\":[]}",
      "\t\"\\\"\xc3\x28\"",
      std::string("[{\"name\":\"n\",\"kind\":\"Text\",\"prompt\":\"\0\"}]", 42),
  };
  // One server for the whole list, with no clock advance: a body that fails to parse must not
  // count towards the rate limit, or the second would get 429 instead of 400.
  ServerFixture f;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto reply = exchange(f.port(), request("POST", "/api/tasks", fill(POST_HEADS, f), body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
    // Asserted, since at() on a discarded value would throw.
    ASSERT_FALSE(parsed.is_discarded()) << reply->body;
    auto text = parsed.at("error").get<std::string>();
    EXPECT_TRUE(text.starts_with("不是有效的任务或库条目文件: ")) << text;
    EXPECT_TRUE(is_valid_utf8(text));
    // The text stays on one line even for the body that has a line break where a comma belongs.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(f.submissions.drain().empty());
}

}  // namespace
