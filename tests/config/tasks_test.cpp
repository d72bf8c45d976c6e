/*
 * Checks how task and rule records are read from JSON and written back, and what the built-in rule
 * patterns match. Text is parsed into a JsonValue and then handed to the reader of the record; an
 * error from either step becomes a message with its position. Writing goes through
 * PrettyJsonWriter, and the round trips feed its output to the same readers. The tables pin down
 * which input is refused, which falls back to a default and which is accepted in an unusual form.
 */
#include "config/tasks.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "base/json.h"

namespace vorrel {
namespace {

// Reads a record from JSON text; the error text carries its position.
template <class T>
Result<T> record_from(std::string_view text, JsonResult<T> (*read)(const JsonValue&)) {
  // Broken JSON fails here, and valid JSON of the wrong shape fails in read below. Both errors are
  // placed within the same text, so the tests can expect one form of message.
  auto doc = json_parse(text);
  if (!doc) return fail(json_error_text(doc.error(), text));
  auto r = read(*doc);
  if (!r) return fail(json_error_text(r.error(), text));
  return *r;
}
Result<AiTask> task_from(std::string_view text) { return record_from(text, deserialize_ai_task); }
Result<AutoRule> rule_from(std::string_view text) { return record_from(text, deserialize_auto_rule); }

std::string task_text(const AiTask& t) {
  PrettyJsonWriter w;
  serialize_ai_task(w, t);
  return w.take();
}

// Lets one string comparison cover success and failure alike.
std::string message_of(const Result<AiTask>& r) { return r ? std::string("ok") : r.error().message; }

TEST(TaskRecord, MinimalTaskGetsDefaultsAndIsWrittenWhole) {
  auto t = task_from(R"({"name": "n", "kind": "Text", "prompt": "p {content}"})");
  ASSERT_TRUE(t) << t.error().message;
  AiTask expected;
  expected.name = "n";
  expected.prompt = "p {content}";
  // Comparing with a fresh AiTask ties the reader's defaults to those of the struct; changing one
  // without the other fails here.
  EXPECT_EQ(*t, expected);
  EXPECT_EQ(t->pdf_mode, PdfMode::Auto);
  EXPECT_EQ(t->executor, Executor::Api);
  EXPECT_EQ(t->session_mode, SessionMode::New);
  EXPECT_EQ(t->perm_mode, PermMode::Ask);
  EXPECT_TRUE(t->one_shot && t->no_thinking && t->enabled);
  EXPECT_EQ(t->color, TaskColor::None);
  // All 13 fields are written even when they hold their defaults, so the file doesn't rely on what
  // a missing field means.
  EXPECT_EQ(task_text(*t),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"kind\": \"Text\",\n"
            "  \"prompt\": \"p {content}\",\n"
            "  \"prompt_image\": \"\",\n"
            "  \"pdf_mode\": \"auto\",\n"
            "  \"executor\": \"api\",\n"
            "  \"session_mode\": \"new\",\n"
            "  \"perm_mode\": \"ask\",\n"
            "  \"one_shot\": true,\n"
            "  \"no_thinking\": true,\n"
            "  \"rule\": \"\",\n"
            "  \"color\": \"none\",\n"
            "  \"enabled\": true\n"
            "}");
}

TEST(TaskRecord, EveryFieldRoundTrips) {
  // Every field differs from its default. One that was forgotten in writing or reading would come
  // back as the default and fail the comparison at the end.
  AiTask t{"名\t\"x\"",
           TaskKind::Pdf,
           "p\n\\",
           "img\x01",
           PdfMode::Image,
           Executor::OpenCode,
           SessionMode::Reuse,
           PermMode::Auto,
           false,
           false,
           "URL",
           TaskColor::Purple,
           false};
  auto text = task_text(t);
  EXPECT_NE(text.find("\"名\\t\\\"x\\\"\""), std::string::npos);
  EXPECT_NE(text.find("\"img\\u0001\""), std::string::npos);
  auto back = task_from(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, t);
}

// name, kind and prompt must be present, and a field given as null is an error, not the same as
// one left out. Names and kinds are matched by exact case. A known field may not be repeated, but
// an unknown one may. A record may also be an array in field order: three elements are enough, two
// are too few and a fourteenth is refused. An enumeration may be an object with a single member,
// such as {"Image": null}.
TEST(TaskRecord, ReadingOutcomes) {
  struct Case {
    const char* text;
    const char* outcome;  // "ok" or the message without its position
  } cases[] = {
      {R"({"prompt": "p"})", "missing field `name`"},
      {R"({"name": "n"})", "missing field `kind`"},
      {R"({"name": "n", "kind": "Text"})", "missing field `prompt`"},
      {R"({"name": "n", "kind": "text", "prompt": "p"})",
       "unknown variant `text`, expected one of `Text`, `Image`, `Pdf`, `File`"},
      {R"({"name": "n", "kind": "Pdf", "prompt": "p"})", "ok"},
      {R"({"name": "n", "kind": {"Image": null}, "prompt": "p"})", "ok"},
      {R"({"name": "n", "kind": "Text", "prompt": "p", "prompt": "q"})", "duplicate field `prompt`"},
      {R"({"name": "n", "kind": "Text", "prompt": "p", "x": 1, "x": [null]})", "ok"},
      {R"({"Name": "n", "kind": "Text", "prompt": "p"})", "missing field `name`"},
      {R"({"name": "", "kind": "Text", "prompt": "p"})", "ok"},
      {R"({"name": "n", "kind": "Text", "prompt": "p", "pdf_mode": null})", "expected value"},
      {R"({"name": "n", "kind": "Text", "prompt": "p", "rule": null})", "invalid type: null, expected a string"},
      {R"({"name": "n", "kind": "Text", "prompt": "p", "enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"name": "n", "kind": "Text", "prompt": 5})", "invalid type: integer `5`, expected a string"},
      {R"(["n", "Text", "p"])", "ok"},
      {R"(["n", "Text"])", "invalid length 2, expected struct AiTask with 13 elements"},
      {R"(["n", "Text", "p", "", "auto", "api", "new", "ask", true, true, "", "none", true, 1])",
       "trailing characters"},
      {R"("n")", "invalid type: string \"n\", expected struct AiTask"},
      {R"({"name": "n", "kind": {"Text": null, "Pdf": null}, "prompt": "p"})", "expected `}`"},
  };
  for (const auto& c : cases) {
    auto r = task_from(c.text);
    std::string got = message_of(r);
    if (std::string(c.outcome) != "ok") {
      // The expected text must run right up to the position, so a longer or shorter message fails.
      // The column is left open, and the line is 1 because the inputs have no line breaks.
      EXPECT_TRUE(got.starts_with(std::string(c.outcome) + " at line 1 column ")) << c.text << " → " << got;
    } else {
      EXPECT_EQ(got, "ok") << c.text;
    }
  }
}

// Unlike kind, these fields take an unknown text as their default and don't refuse the record, so
// one odd value doesn't cost the user the task.
TEST(TaskRecord, LenientEnumerationsFallBack) {
  auto read = [](const std::string& members) {
    auto t = task_from(R"({"name": "n", "kind": "Text", "prompt": "p", )" + members + "}");
    EXPECT_TRUE(t) << members;
    // A failed read is already reported above; the default task just lets the remaining checks
    // run.
    return t.value_or(AiTask{});
  };
  // Case counts: "Text" is unknown here and gives Auto, while "text" in the next check is the real
  // value.
  EXPECT_EQ(read(R"("pdf_mode": "Text")").pdf_mode, PdfMode::Auto);
  EXPECT_EQ(read(R"("pdf_mode": "text")").pdf_mode, PdfMode::Text);
  EXPECT_EQ(read(R"("executor": "Claude")").executor, Executor::Api);
  EXPECT_EQ(read(R"("executor": "claude")").executor, Executor::Claude);
  EXPECT_EQ(read(R"("executor": {"opencode": null})").executor, Executor::OpenCode);
  EXPECT_EQ(read(R"("session_mode": "")").session_mode, SessionMode::New);
  EXPECT_EQ(read(R"("session_mode": "reuse")").session_mode, SessionMode::Reuse);
  // An unknown text gives Ask, so a misspelt value can't turn on Auto.
  EXPECT_EQ(read(R"("perm_mode": "AUTO")").perm_mode, PermMode::Ask);
  EXPECT_EQ(read(R"("perm_mode": "auto")").perm_mode, PermMode::Auto);
  EXPECT_EQ(read(R"("color": "none")").color, TaskColor::None);
  EXPECT_EQ(read(R"("color": "magenta")").color, TaskColor::None);
  EXPECT_EQ(read(R"("color": "orange")").color, TaskColor::Orange);
}

TEST(TaskEnums, TextsBothWays) {
  for (auto k : {TaskKind::Text, TaskKind::Image, TaskKind::Pdf, TaskKind::File})
    EXPECT_EQ(task_kind_from_str(to_str(k)), k);
  // Texts aren't trimmed, so one trailing space makes the kind unknown. The message has no
  // position, because this function sees just the word and not the document.
  EXPECT_EQ(task_kind_from_str("File "), fail(std::string("unknown variant `File `, expected one of `Text`, "
                                                          "`Image`, `Pdf`, `File`")));
  for (auto v : {PdfMode::Text, PdfMode::Image, PdfMode::Auto}) EXPECT_EQ(pdf_mode_from_str(to_str(v)), v);
  for (auto v : {Executor::Claude, Executor::OpenCode, Executor::Api}) EXPECT_EQ(executor_from_str(to_str(v)), v);
  for (auto v : {SessionMode::Reuse, SessionMode::New}) EXPECT_EQ(session_mode_from_str(to_str(v)), v);
  for (auto v : {PermMode::Auto, PermMode::Ask}) EXPECT_EQ(perm_mode_from_str(to_str(v)), v);
  for (auto v :
       {TaskColor::Blue, TaskColor::Green, TaskColor::Orange, TaskColor::Red, TaskColor::Purple, TaskColor::None})
    EXPECT_EQ(task_color_from_str(to_str(v)), v);
  EXPECT_EQ(to_str(Executor::OpenCode), "opencode");
}

TEST(RuleRecord, ReadingAndWriting) {
  auto r = rule_from(R"({"name": "r"})");
  ASSERT_TRUE(r);
  // In order: name, pattern, max_chars, cooldown_secs and confirm. Only the name is required.
  EXPECT_EQ(*r, (AutoRule{"r", "", 2000, 60, false}));
  PrettyJsonWriter w;
  serialize_auto_rule(w, AutoRule{"r", "a\\d", 0, 5, true});
  // The pattern a\d has three characters and is written with its backslash doubled, which the
  // reader undoes below.
  EXPECT_EQ(w.text(),
            "{\n  \"name\": \"r\",\n  \"pattern\": \"a\\\\d\",\n  \"max_chars\": 0,\n  \"cooldown_secs\": 5,\n"
            "  \"confirm\": true\n}");
  auto back = rule_from(w.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (AutoRule{"r", "a\\d", 0, 5, true}));

  // max_chars is unsigned: -1 is a whole number out of range and so an invalid value, while 2000.5
  // is the wrong type altogether and isn't rounded.
  struct Case {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"name": "r", "max_chars": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name": "r", "max_chars": 2000.5})", "invalid type: floating point `2000.5`, expected u64"},
      {R"({"pattern": "x"})", "missing field `name`"},
      {R"({"name": "r", "name": "s"})", "duplicate field `name`"},
      {R"([])", "invalid length 0, expected struct AutoRule with 5 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct AutoRule"},
      {R"({"name": "r", "confirm": null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : bad) {
    auto res = rule_from(c.text);
    ASSERT_FALSE(res) << c.text;
    EXPECT_TRUE(res.error().message.starts_with(std::string(c.message) + " at line 1 column "))
        << c.text << " → " << res.error().message;
  }
  // The array stops after its third element. The 0 given for max_chars is kept as 0, while the
  // missing cooldown_secs becomes 60, so zero isn't taken for absent.
  auto zero = rule_from(R"(["r", "", 0])");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->max_chars, 0u);
  EXPECT_EQ(zero->cooldown_secs, 60u);
}

TEST(BuiltInRules, PatternsCompileAndMatchAsIntended) {
  auto rules = default_auto_rules();
  // ASSERT guards the fixed indexes 0 to 2 used from here on.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].name, "URL");
  EXPECT_EQ(rules[1].name, "邮箱");
  EXPECT_EQ(rules[2].name, "PDF 文件");
  size_t lengths[] = {20, 46, 10};
  for (size_t i = 0; i < 3; ++i) {
    // Pins the length of each pattern, so editing one of them needs a change here too.
    EXPECT_EQ(rules[i].pattern.size(), lengths[i]);
    EXPECT_EQ(rules[i].max_chars, 2000u);
    EXPECT_EQ(rules[i].cooldown_secs, 60u);
    EXPECT_FALSE(rules[i].confirm);
  }
  // The cases below hold references to these three objects, so they must outlive the loop.
  RE2 url(rules[0].pattern), mail(rules[1].pattern), pdf(rules[2].pattern);
  ASSERT_TRUE(url.ok() && mail.ok() && pdf.ok());
  struct Case {
    const RE2& re;
    const char* text;
    bool hit;
  } cases[] = {
      {url, "  https://example.com/a?b=c \n", true},
      {url, "http://x", true},
      {url, "see https://example.com now", false},
      {url, "https://a.example\nhttps://b.example", false},
      {url, "ftp://example.com", false},
      {mail, "write to a.b+c@example.org please", true},
      {mail, "a@b.c", false},
      {pdf, "/home/u/Report.PDF", true},
      {pdf, "/home/u/report.pdf.txt", false},
  };
  // PartialMatch looks for a hit anywhere in the text, so limits on the surroundings must come
  // from the pattern itself. The URL rule wants one address with nothing but blanks around it, the
  // mail rule finds an address inside a sentence, and the PDF rule wants the ending last, in
  // either case.
  for (const auto& c : cases) EXPECT_EQ(RE2::PartialMatch(c.text, c.re), c.hit) << c.text;
}

}  // namespace
}  // namespace vorrel
