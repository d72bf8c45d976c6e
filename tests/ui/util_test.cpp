/*
 * Checks helpers for clipboard entries: finding a link, building search addresses, opening
 * targets, cutting tables out of markdown and labelling times. Most tests walk a table of inputs
 * and expected results, so a new case is one more row. Opened and revealed targets go to a fake
 * shell that records them for comparison. The time zone is state of the whole process, so the time
 * test sets it through a guard that puts it back after each case.
 */
#include "ui/widgets/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "config/config.h"
#include "platform/fake/desktop_fake.h"

using namespace vorrel;

namespace {

ClipItem text_entry(std::string s) {
  ClipItem it;
  it.content = std::move(s);
  return it;
}

// Sets TZ for the life of the object.
struct TimeZone {
  std::string old;
  // Tells an unset TZ from one set to an empty string; the destructor must restore the two
  // differently.
  bool had;
  explicit TimeZone(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (o) old = o;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps the zone it last read, so it must read the restored TZ again.
    tzset();
  }
};

std::string joined(const std::vector<MarkdownSegment>& segs) {
  std::string s;
  for (const auto& g : segs) s += g.text;
  return s;
}

}  // namespace

TEST(SingleUrl, RecognisesOneLinkToken) {
  struct Case {
    std::string content;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"  https://example.com/a  ", "https://example.com/a"},
      {"HTTP://Example.COM", "HTTP://Example.COM"},
      {"https://a.com/x y", std::nullopt},
      {"www.example.com", "www.example.com"},
      {"www.", "www."},
      {"ftp://example.com", std::nullopt},
      {"word", std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"http", std::nullopt},
      {"https://a\u3000b", std::nullopt},            // ideographic space inside
      {"\u00a0https://a.cn\u2029", "https://a.cn"},  // Unicode white space trimmed
      {"https://", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_single_url(text_entry(c.content)), c.url) << c.content;
}

TEST(SingleUrl, PicturesAndFileListsAreNeverLinks) {
  // The text is a valid link both times, so only the kind can cause the refusal.
  for (ItemKind k : {ItemKind::Image, ItemKind::Files}) {
    ClipItem it = text_entry("https://example.com");
    it.kind = k;
    EXPECT_FALSE(as_single_url(it));
  }
}

TEST(SearchUrl, PercentEncodesUtf8BytesOutsideTheUnreservedSet) {
  struct Case {
    std::string_view tmpl, text, want;
  };
  // Only the inserted text is encoded: the "+" between two placeholders stays, while a space in
  // the text becomes %20. "中" is three bytes in UTF-8 and so gives three escapes.
  const Case cases[] = {
      {"q={content}", "a b/c", "q=a%20b%2Fc"},       {"q={content}", "中", "q=%E4%B8%AD"},
      {"q={content}", "-._~AZaz09", "q=-._~AZaz09"}, {"q={content}", "a\nb&c=d", "q=a%0Ab%26c%3Dd"},
      {"{content}+{content}", "x y", "x%20y+x%20y"}, {"https://no.placeholder/", "x", "https://no.placeholder/"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_search_url(c.tmpl, c.text), c.want) << c.text;
}

TEST(SearchUrl, CardSearchTrimsAndTakesTheFirst200Characters) {
  std::string long_text = "  " + std::string(300, 'a') + "  ";
  // Shows that trimming comes before cutting: cutting first would spend two of the 200 characters
  // on the leading spaces and leave 198 letters.
  EXPECT_EQ(web_search_url("{content}", long_text), std::string(200, 'a'));
  std::string chinese;
  for (int i = 0; i < 250; ++i) chinese += "中";
  // The limit counts characters, not bytes: 200 characters of 3 bytes each, with every byte
  // written as 3 characters like %E4, make 1800.
  EXPECT_EQ(web_search_url("{content}", chinese)->size(), 200u * 9);
  EXPECT_FALSE(web_search_url("{content}", " \n "));
}

TEST(SearchUrl, EngineNameMatchesTheTemplateExactly) {
  EXPECT_EQ(search_engine_name(DEFAULT_SEARCH_URL), "Bing");
  EXPECT_EQ(search_engine_name("https://www.google.com/search?q={content}"), "Google");
  EXPECT_EQ(search_engine_name("https://www.baidu.com/s?wd={content}"), "Baidu");
  // One trailing space is enough to make the template a custom one.
  EXPECT_EQ(search_engine_name("https://www.bing.com/search?q={content} "), "自定义");
}

TEST(OpenUrl, WwwGetsHttpsAndEverythingElseGoesAsGiven) {
  platform::fake::FakeShell shell;
  open_url(shell, "www.example.com");
  open_url(shell, "WWW.x.cn");
  // Without the dot after it, "www" is no web address and passes unchanged.
  open_url(shell, "www");
  open_url(shell, "https://a.b");
  open_url(shell, "/tmp/a file.txt");
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://www.example.com", "https://WWW.x.cn", "www", "https://a.b",
                                                    "/tmp/a file.txt"}));
  reveal_in_explorer(shell, "/tmp/x/y.txt", true);
  // With false the path is opened instead of revealed, so the revealed list below holds one entry
  // and this path ends the opened list.
  reveal_in_explorer(shell, "/tmp/x", false);
  EXPECT_EQ(shell.revealed, (std::vector<std::filesystem::path>{"/tmp/x/y.txt"}));
  EXPECT_EQ(shell.opened.back(), "/tmp/x");
  // The closing zero is part of the returned string and counts in its length, here 3.
  EXPECT_EQ(to_wide_nul("a中"), (std::u16string{u'a', u'中', 0}));
}

TEST(MarkdownSplit, TablesAtTopLevelAreCutOutAndSegmentsJoinBack) {
  using K = MarkdownSegment::Kind;
  const std::string table = "| a | b |\n|---|---|\n| 1 | 2 |\n";
  struct Case {
    std::string name, input;
    std::vector<K> kinds;
  };
  // A blank line after a table is text, which is why two tables with one between them give three
  // segments. Tables nested in a quote or a list stay inside their text segment.
  const Case cases[] = {
      {"no table", "just *text*\n\nmore\n", {K::Text}},
      {"table first", table + "\nafter\n", {K::Table, K::Text}},
      {"text table text", "before\n\n" + table + "\nafter", {K::Text, K::Table, K::Text}},
      {"two tables", table + "\n" + table, {K::Table, K::Text, K::Table}},
      {"only a table, no final newline", "| a |\n|---|\n| 1 |", {K::Table}},
      {"in a quote", "> | a |\n> |---|\n> | 1 |\n", {K::Text}},
      {"in a list", "- item\n\n  | a |\n  |---|\n  | 1 |\n", {K::Text}},
      {"no separator row", "| a | b |\n| 1 | 2 |\n", {K::Text}},
      {"CRLF", "x\r\n\r\n| a |\r\n|---|\r\n| 1 |\r\n\r\ny\r\n", {K::Text, K::Table, K::Text}},
      {"chinese", "说明\n\n| 名称 | 值 |\n|---|---|\n| 甲 | 一 |\n\n结束", {K::Text, K::Table, K::Text}},
  };
  for (const auto& c : cases) {
    auto segs = split_markdown_tables(c.input);
    std::vector<K> kinds;
    for (const auto& s : segs) {
      kinds.push_back(s.kind);
      EXPECT_FALSE(s.text.empty()) << c.name;
      EXPECT_GE(s.text.data(), c.input.data()) << c.name;  // slices of the input
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // Joining must give back every byte, CRLF line ends and a missing final newline included.
    EXPECT_EQ(joined(segs), c.input) << c.name;
  }
  EXPECT_TRUE(split_markdown_tables("").empty());
}

TEST(MarkdownSplit, TableSegmentHoldsTheWholeTable) {
  const std::string input = "intro\n\n| a |\n|---|\n| 1 |\n\nend\n";
  auto segs = split_markdown_tables(input);
  // Stops the test here on a wrong count, since the lines below index the segments.
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].text, "intro\n\n");
  EXPECT_EQ(segs[1].text, "| a |\n|---|\n| 1 |\n");
  EXPECT_EQ(segs[2].text, "\nend\n");
}

TEST(TimeLabel, LocalMonthDayHourMinute) {
  struct Case {
    const char* tz;
    int64_t t;
    std::string want;
  };
  // POSIX zone strings count westward, so CST-8 lies eight hours east of UTC and instant 0 reads
  // 08:00 there. One second before the epoch falls on 31 December. The two extreme values give an
  // empty label.
  const Case cases[] = {
      {"UTC0", 0, "01-01 00:00"},  {"CST-8", 0, "01-01 08:00"}, {"UTC0", 1709802300, "03-07 09:05"},
      {"UTC0", -1, "12-31 23:59"}, {"UTC0", INT64_MAX, ""},     {"UTC0", INT64_MIN, ""},
  };
  for (const auto& c : cases) {
    // Must exist before the label is formatted; it goes at the end of each round, so no case sees
    // the zone of another.
    TimeZone tz(c.tz);
    ClipItem it;
    it.created_at = c.t;
    EXPECT_EQ(format_item_time(it), c.want) << c.tz << " " << c.t;
  }
}
