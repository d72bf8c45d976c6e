/*
 * Recognises links in entries, builds search addresses, hands targets to platform::Shell, cuts
 * Markdown at its top-level tables and formats entry times. A web search runs through
 * web_search_url, which trims and shortens, and then build_search_url, which encodes and fills the
 * template. The segments of split_markdown_tables are views into the caller's text and must not
 * outlive it.
 */
#include "ui/widgets/util.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "base/text.h"

namespace vorrel {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The three deleters let unique_ptr release cmark's objects with cmark's own functions on every
// way out of the split.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

}  // namespace

std::string_view search_engine_name(std::string_view search_url) {
  for (const auto& e : SEARCH_ENGINES)
    if (e.url_template == search_url) return e.name;
  return "自定义";
}

std::optional<std::string> as_single_url(const ClipItem& entry) {
  if (entry.kind != ItemKind::Text) return std::nullopt;
  std::string_view t = trim_unicode(entry.content);
  if (t.empty()) return std::nullopt;
  for (size_t i = 0; i < t.size();)
    if (is_unicode_space(decode_utf8(t, i))) return std::nullopt;
  if (t.size() <= 3) return std::nullopt;
  if (starts_with_ci(t, "http://") || starts_with_ci(t, "https://") || starts_with_ci(t, "www.")) return std::string(t);
  return std::nullopt;
}

// The inserted text has its braces encoded, so it cannot bring in a placeholder of its own; "a b"
// becomes "a%20b".
std::string build_search_url(std::string_view url_template, std::string_view text) {
  return replace_all(url_template, "{content}", percent_encode(text));
}

std::optional<std::string> web_search_url(std::string_view url_template, std::string_view content) {
  std::string_view t = trim_unicode(content);
  if (t.empty()) return std::nullopt;
  // Cut before encoding, so the 200 counts characters of the content: "中" is one of them but takes
  // 9 bytes once encoded.
  return build_search_url(url_template, cut_chars(t, 200));
}

void open_url(platform::Shell& shell, std::string_view target) {
  std::string address =
      target.size() > 3 && starts_with_ci(target, "www.") ? "https://" + std::string(target) : std::string(target);
  // The outcome is not examined: a text that opens nothing shows nothing.
  (void)shell.open(address);
}

void reveal_in_explorer(platform::Shell& shell, const std::filesystem::path& path, bool select) {
  if (select) {
    (void)shell.reveal(path);  // a failure to start is ignored
  } else {
    (void)shell.open(path.string());  // likewise
  }
}

// The 0 is part of the string, so size() is one more than the number of code units in the text.
std::u16string to_wide_nul(std::string_view text) {
  std::u16string out = utf8_to_utf16(text);
  out.push_back(0);
  return out;
}

std::vector<MarkdownSegment> split_markdown_tables(std::string_view text) {
  std::vector<MarkdownSegment> out;
  if (text.empty()) return out;
  // Source positions are lines and byte columns; offsets need the line starts.
  std::vector<size_t> line_start{0};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') line_start.push_back(i + 1);
  auto offset = [&](int line, int col) -> size_t {
    if (line < 1) return 0;
    size_t l = std::min(static_cast<size_t>(line - 1), line_start.size() - 1);
    return std::min(text.size(), line_start[l] + static_cast<size_t>(std::max(col, 1) - 1));
  };

  // Registration has to come before the lookup by name; without the extension a table parses as a
  // plain paragraph.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table"))
    cmark_parser_attach_syntax_extension(parser.get(), table);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return {{MarkdownSegment::Kind::Text, text}};
  // Declared after the document, so it is freed before the nodes it walks.
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(doc.get()));

  // Counts the quotes and lists now open: cmark reports each one on entering and on leaving, so
  // the count is 0 again at the top level.
  int depth = 0;
  size_t last = 0;
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it.get());
    const cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_LIST) {
      depth += ev == CMARK_EVENT_ENTER ? 1 : -1;
      continue;
    }
    // A table is reported twice as well; only its exit is used, so it gives one segment.
    if (ev != CMARK_EVENT_EXIT || depth != 0 || std::string_view(cmark_node_get_type_string(n)) != "table") continue;
    size_t start = offset(cmark_node_get_start_line(n), cmark_node_get_start_column(n));
    // The end column is inclusive; the table keeps its last line break.
    size_t end = offset(cmark_node_get_end_line(n), cmark_node_get_end_column(n)) + 1;
    // `end` now lies one past the table's last byte. A following "\r\n" is taken whole, so the
    // next segment does not begin with half a line break.
    if (end < text.size() && text[end - 1] != '\n') {
      if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
      if (end < text.size() && text[end] == '\n') ++end;
    }
    end = std::min(end, text.size());
    // Never starts before the end of the previous segment, so no byte is given out twice.
    start = std::max(start, last);
    if (end <= start) continue;
    if (last < start) out.push_back({MarkdownSegment::Kind::Text, text.substr(last, start - last)});
    out.push_back({MarkdownSegment::Kind::Table, text.substr(start, end - start)});
    last = end;
  }
  // The rest after the last table; a text without tables comes back here as one segment.
  if (last < text.size()) out.push_back({MarkdownSegment::Kind::Text, text.substr(last)});
  return out;
}

std::string format_item_time(const ClipItem& entry) {
  using namespace std::chrono;
  const int64_t secs = entry.created_at;
  // Division rounds towards zero, but a day has to be rounded down: -1 second gives 0 with
  // remainder -1, which is corrected to day -1, the last day of 1969.
  int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  // Days outside the calendar's years cannot be shown (and would overflow time_t maths).
  if (days < -11'000'000 || days > 11'000'000) return "";
  // The bound above is about 30,100 years either way, which stays within the 32767 that a chrono
  // year can hold.
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  if (!ymd.ok()) return "";
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[32];
  // The result has 11 characters, such as "03-07 14:05", and fits the buffer.
  size_t n = std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

}  // namespace vorrel
