#pragma once
// The Markdown view: a text parsed once (cmark-gfm with tables, strikethrough and
// autolinks) into blocks, laid out each frame to the width at hand and drawn through
// the painter. Headings, paragraphs with strong, emphasis, code, links and
// strikethrough, lists (nested, ordered and not), block quotes, code blocks, rules
// and tables. Raw HTML and pictures are shown as their text, never fetched.
// UI thread only.
#include <imgui.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorrel {

namespace platform {
struct Shell;
}

namespace markdown {

enum SpanStyle : uint8_t { STRONG = 1, EMPH = 2, CODE = 4, LINK = 8, STRIKE = 16 };

struct Span {
  std::string text;  // "\n" alone is a hard line break
  uint8_t style = 0;
  std::string url;
  bool operator==(const Span&) const = default;
};

enum class BlockKind : uint8_t { Paragraph, Heading, Code, Rule, Table };

// A list item's marker, drawn left of the item's first block.
struct Marker {
  bool ordered = false;
  int number = 1;
  char delim = '.';
  int level = 0;  // nesting of lists, 0 for the outermost
};

struct Block {
  BlockKind kind = BlockKind::Paragraph;
  int heading_level = 0;
  int list_depth = 0;   // enclosing list items
  int quote_depth = 0;  // enclosing block quotes
  bool tight = false;   // inside a tight list: no gap after it
  std::optional<Marker> marker;
  std::vector<Span> spans;  // paragraph and heading
  std::string code;         // code block, without its last line break
  // Table: rows of cells of spans; the first `header_rows` rows are the header.
  std::vector<std::vector<std::vector<Span>>> rows;
  size_t header_rows = 0;
  std::vector<char> align;  // per column: 'l', 'c', 'r' or 0
};

struct Document {
  std::vector<Block> blocks;
};

// Parses a Markdown text. Never fails: what the parser does not know stays text.
Document parse(std::string_view text);

}  // namespace markdown

// What the texts shown lately need on every frame, worked out once per text: the
// parsed document of a text shown as Markdown, the line count of one shown raw. Keeps
// at most `MARKDOWN_CACHE_LIMIT` texts, dropping the least recently shown.
inline constexpr size_t MARKDOWN_CACHE_LIMIT = 64;
class MarkdownCache {
 public:
  const markdown::Document& get(std::string_view text);
  // The lines of a text shown raw. `first_seen` gets the text when it is new to the
  // cache (the whole-text work that a raw view needs once, not on every frame).
  size_t raw_lines(std::string_view text, void (*first_seen)(std::string_view text));
  size_t size() const { return docs_.size(); }

 private:
  struct Facts {
    std::optional<markdown::Document> doc;
    std::optional<size_t> raw_lines;
  };
  using Entry = std::pair<std::string, Facts>;
  Facts& facts(std::string_view text);
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> docs_;
};

struct MarkdownStyle {
  ImFont* mono = nullptr;  // code; the current font when none
  float body_size = 13.5f;
  float list_indent = 2;  // characters of indentation per list level beside the marker
  // Links open through the shell on a click; without one they only show their address.
  platform::Shell* shell = nullptr;
};

// Draws `text` as Markdown at the cursor, wrapped at the width available (tables and
// code blocks keep their own width and may reach beyond it).
void markdown_view(MarkdownCache& cache, std::string_view text, const MarkdownStyle& style);

// The width and height `markdown_view` takes for `text` at `width`.
ImVec2 markdown_size(MarkdownCache& cache, std::string_view text, float width, const MarkdownStyle& style);

// The shared text block: rendered as Markdown when `rendered` and the text is not
// blank (each top-level table and each stretch between tables in a horizontal scroll
// area of its own, so a wide table scrolls sideways while the text wraps), else as
// plain selectable text. `key` keeps the areas' scroll state apart.
void collapsible_text_section(MarkdownCache& cache, const std::string& text, bool rendered,
                              std::pair<uint8_t, int64_t> key, const MarkdownStyle& style);

}  // namespace vorrel
