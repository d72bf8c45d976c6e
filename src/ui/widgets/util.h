#pragma once
// Handing content to the desktop (links, web searches, files shown in their folder),
// the split of Markdown into tables and prose, and the time label of an entry.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/item.h"
#include "platform/shell.h"

namespace vorrel {

struct SearchEngine {
  std::string_view name;
  std::string_view url_template;
};

// Bing's template is the default `search_url`.
inline constexpr std::array<SearchEngine, 3> SEARCH_ENGINES{{
    {"Google", "https://www.google.com/search?q={content}"},
    {"Bing", "https://www.bing.com/search?q={content}"},
    {"Baidu", "https://www.baidu.com/s?wd={content}"},
}};

// The name of the built-in engine whose template equals `search_url` byte for byte,
// else "自定义".
std::string_view search_engine_name(std::string_view search_url);

// The trimmed text of a text entry that is one link (http://, https:// or www.).
std::optional<std::string> as_single_url(const ClipItem& entry);
// Every "{content}" of the template replaced by the text, percent-encoded over its
// UTF-8 bytes (RFC 3986 unreserved characters kept).
std::string build_search_url(std::string_view url_template, std::string_view text);
// The address a card's web search opens: the content trimmed and cut to its first
// 200 characters; none for blank content.
std::optional<std::string> web_search_url(std::string_view url_template, std::string_view content);
// Opens a link or path with the desktop's default program ("www." gets "https://" in
// front). Failures are not reported: nothing happens.
void open_url(platform::Shell& shell, std::string_view target);
// Shows the file selected in its folder (`select`) or opens the path itself.
void reveal_in_explorer(platform::Shell& shell, const std::filesystem::path& path, bool select);
// UTF-16 code units with one terminating 0.
std::u16string to_wide_nul(std::string_view text);

struct MarkdownSegment {
  enum class Kind : uint8_t { Text = 0, Table = 1 };
  Kind kind = Kind::Text;
  std::string_view text;  // a slice of the input
  bool operator==(const MarkdownSegment&) const = default;
};

// The top-level pipe tables of `text` and the stretches between them; joined in order
// the slices give back the input. Tables inside quotes and lists stay in the text.
std::vector<MarkdownSegment> split_markdown_tables(std::string_view text);

// created_at in local time as "%m-%d %H:%M"; empty when it is not a calendar date.
std::string format_item_time(const ClipItem& entry);

}  // namespace vorrel
