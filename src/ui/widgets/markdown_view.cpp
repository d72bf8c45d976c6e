/*
 * Turns Markdown into blocks of styled spans, lays them out at a given width and paints them.
 * Parsing walks the cmark tree once and copies what it needs, and the cache keeps the result by
 * text. Layout runs anew on each call and gives a flat list of drawing operations relative to the
 * top-left corner, which painting shifts to the cursor and draws in order, so backgrounds must be
 * added before what lies on them. Measuring and painting share the same layout, so a measured size
 * holds for the same width, style and theme.
 */
#include "ui/widgets/markdown_view.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "base/text.h"
#include "ui/paint/painter.h"
#include "ui/widgets/text_view.h"
#include "ui/widgets/util.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace markdown {

namespace {

// Node types of the extensions are registered at run time and are no constants for a switch, so
// they are told apart by name.
std::string_view type_name(cmark_node* n) { return cmark_node_get_type_string(n); }

std::string_view literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string_view(s) : std::string_view();
}

// Joins text to the span before it when style and address agree, so "a", " " and "b" become one "a
// b". A line break stays a span of its own, because the layout knows it by its whole text being
// "\n".
void add_span(std::vector<Span>& out, std::string_view text, uint8_t style, const std::string& url) {
  if (text.empty()) return;
  if (!out.empty() && out.back().style == style && out.back().url == url && out.back().text != "\n" && text != "\n") {
    out.back().text += text;
    return;
  }
  out.push_back({std::string(text), style, url});
}

// Flattens nested inline nodes: going down, `style` gathers one bit per enclosing kind, so a
// strong text inside a link carries both.
void inlines(cmark_node* parent, uint8_t style, const std::string& url, std::vector<Span>& out) {
  for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        add_span(out, literal(n), style, url);
        break;
      case CMARK_NODE_CODE:
        add_span(out, literal(n), style | CODE, url);
        break;
      case CMARK_NODE_SOFTBREAK:
        // A line end in the source is only a space; the layout wraps the paragraph at its own
        // width.
        add_span(out, " ", style, url);
        break;
      case CMARK_NODE_LINEBREAK:
        add_span(out, "\n", style, url);
        break;
      case CMARK_NODE_EMPH:
        inlines(n, style | EMPH, url, out);
        break;
      case CMARK_NODE_STRONG:
        inlines(n, style | STRONG, url, out);
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        // A picture shows its description as a link to it; nothing is fetched.
        const char* u = cmark_node_get_url(n);
        // The address may be a temporary string here; it lives until the call returns, and the
        // spans keep copies.
        inlines(n, style | LINK, u ? u : "", out);
        break;
      }
      default:
        if (type_name(n) == "strikethrough")
          inlines(n, style | STRIKE, url, out);
        else
          inlines(n, style, url, out);
    }
  }
}

// What the enclosing lists and quotes pass down to a block. blocks() takes it by value, so changes
// made inside a container do not reach its siblings outside.
struct Context {
  int list_depth = 0;
  int quote_depth = 0;
  bool tight = false;
  std::optional<Marker> marker;  // for the next block drawn
};

Block new_block(BlockKind kind, Context& ctx) {
  Block b;
  b.kind = kind;
  b.list_depth = ctx.list_depth;
  b.quote_depth = ctx.quote_depth;
  b.tight = ctx.tight;
  b.marker = ctx.marker;
  // The marker is handed over, not copied: the first block of a list item gets it and later
  // paragraphs of the item are only indented.
  ctx.marker.reset();
  return b;
}

// The literal of a code or HTML block ends with a line break, which would show as an empty last
// line. One is removed; further ones belong to the content.
std::string_view without_last_break(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

void table(cmark_node* n, Context& ctx, Document& doc) {
  Block b = new_block(BlockKind::Table, ctx);
  const uint16_t columns = cmark_gfm_extensions_get_table_columns(n);
  const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
  // cmark gives a letter per column, such as 'r' or 'c', or 0 for none; the layout compares these
  // letters.
  for (uint16_t i = 0; i < columns; ++i) b.align.push_back(align ? static_cast<char>(align[i]) : 0);
  for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
    auto& cells = b.rows.emplace_back();
    for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
      inlines(cell, 0, {}, cells.emplace_back());
    // The count of rows so far, so a header in the first row gives 1.
    if (cmark_gfm_extensions_get_table_row_is_header(row)) b.header_rows = b.rows.size();
  }
  doc.blocks.push_back(std::move(b));
}

// Declared ahead because block() and blocks() call each other for nested containers.
void blocks(cmark_node* parent, Context ctx, Document& doc);

void block(cmark_node* n, Context& ctx, Document& doc) {
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_PARAGRAPH: {
      Block b = new_block(BlockKind::Paragraph, ctx);
      inlines(n, 0, {}, b.spans);
      doc.blocks.push_back(std::move(b));
      return;
    }
    case CMARK_NODE_HEADING: {
      Block b = new_block(BlockKind::Heading, ctx);
      b.heading_level = cmark_node_get_heading_level(n);
      inlines(n, 0, {}, b.spans);
      doc.blocks.push_back(std::move(b));
      return;
    }
    case CMARK_NODE_CODE_BLOCK: {
      Block b = new_block(BlockKind::Code, ctx);
      b.code = std::string(without_last_break(literal(n)));
      doc.blocks.push_back(std::move(b));
      return;
    }
    case CMARK_NODE_HTML_BLOCK: {
      // Shown as the text it is.
      Block b = new_block(BlockKind::Paragraph, ctx);
      add_span(b.spans, without_last_break(literal(n)), 0, {});
      doc.blocks.push_back(std::move(b));
      return;
    }
    case CMARK_NODE_THEMATIC_BREAK:
      doc.blocks.push_back(new_block(BlockKind::Rule, ctx));
      return;
    case CMARK_NODE_BLOCK_QUOTE: {
      Context inner = ctx;
      ++inner.quote_depth;
      blocks(n, inner, doc);
      // The inner walk used up its own copy of the marker; without this reset the next block of
      // the item would show it a second time.
      ctx.marker.reset();
      return;
    }
    case CMARK_NODE_LIST: {
      const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
      // Numbering goes on from the list's first number, whatever the source says later: a start at
      // 3 gives 3, 4, 5.
      int number = cmark_node_get_list_start(n);
      const char delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ')' : '.';
      // Found by counting the lists above this one: 0 for an outermost list, 1 for a list inside
      // it, also through a quote between them.
      int level = 0;
      // The marker's look follows how deep the list is among lists.
      for (cmark_node* p = cmark_node_parent(n); p; p = cmark_node_parent(p))
        if (cmark_node_get_type(p) == CMARK_NODE_LIST) ++level;
      for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
        Context inner = ctx;
        ++inner.list_depth;
        inner.tight = cmark_node_get_list_tight(n) != 0;
        inner.marker = Marker{ordered, number++, delim, level};
        // An item without content still needs a block to carry its marker, so it becomes an empty
        // paragraph.
        if (!cmark_node_first_child(item)) {
          doc.blocks.push_back(new_block(BlockKind::Paragraph, inner));
          continue;
        }
        blocks(item, inner, doc);
      }
      ctx.marker.reset();
      return;
    }
    default:
      if (type_name(n) == "table") {
        table(n, ctx, doc);
        return;
      }
      // A container not handled above adds nothing of its own; its children are walked in the same
      // context.
      blocks(n, ctx, doc);
  }
}

void blocks(cmark_node* parent, Context ctx, Document& doc) {
  for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) block(n, ctx, doc);
}

}  // namespace

Document parse(std::string_view text) {
  Document doc;
  // May be called repeatedly; the extensions are registered the first time. They must be known
  // before they are looked up, and attached before the text is fed.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                     cmark_parser_free);
  if (!parser) return doc;
  for (const char* ext : {"table", "strikethrough", "autolink"})
    if (cmark_syntax_extension* e = cmark_find_syntax_extension(ext))
      cmark_parser_attach_syntax_extension(parser.get(), e);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> root(cmark_parser_finish(parser.get()), cmark_node_free);
  // On a failure the result is an empty document, not an error.
  if (!root) return doc;
  blocks(root.get(), {}, doc);
  return doc;
}

}  // namespace markdown

// Finds or creates the entry of a text and makes it the most recent. The list holds the entries
// from newest to oldest and the map leads from a text to its list node. The reference is good
// until later texts push the entry out.
MarkdownCache::Facts& MarkdownCache::facts(std::string_view text) {
  if (auto it = docs_.find(text); it != docs_.end()) {
    // Splicing moves the node without copying it, so the iterators in the map stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  order_.emplace_front(std::string(text), Facts{});
  docs_.emplace(order_.front().first, order_.begin());
  while (order_.size() > MARKDOWN_CACHE_LIMIT) {
    // The map entry goes first, since its key is read from the list node removed next.
    docs_.erase(order_.back().first);
    order_.pop_back();
  }
  return order_.front().second;
}

const markdown::Document& MarkdownCache::get(std::string_view text) {
  Facts& f = facts(text);
  // Parsed on first need: asking for the line count alone does not parse.
  if (!f.doc) f.doc = markdown::parse(text);
  return *f.doc;
}

// Counts the lines once per cached entry and calls `first_seen` at that moment; a text that was
// pushed out and comes back is counted and reported again.
size_t MarkdownCache::raw_lines(std::string_view text, void (*first_seen)(std::string_view text)) {
  Facts& f = facts(text);
  if (!f.raw_lines) {
    f.raw_lines = split_lines(text).size();
    if (first_seen) first_seen(text);
  }
  return *f.raw_lines;
}

namespace {

using markdown::Block;
using markdown::BlockKind;
using markdown::Span;

constexpr float PARAGRAPH_GAP = 6;
constexpr float TIGHT_GAP = 2;
constexpr float LINE_GAP = 2;
constexpr float QUOTE_INDENT = 14;
constexpr float CODE_PAD = 8;
constexpr float CELL_PAD_X = 8, CELL_PAD_Y = 5;
constexpr float ITALIC_SLANT = 0.2f;
// Code is set a little smaller than the text around it: 12.5 for a body of 13.5.
constexpr float MONO_SCALE = 12.5f / 13.5f;

enum class Shape : uint8_t { Text, Fill, Stroke, Line, Dot, Ring, Square };

// One thing to draw, relative to the view's top-left corner.
struct Op {
  // Stays Text for the operations that name no other kind.
  Shape kind = Shape::Text;
  Rect r;
  Color color = 0;
  std::string text;
  float size = 0;
  uint8_t style = 0;
  bool bold = false;
  // Tells code in a box of its own from inline code, which gets a small background when painted.
  bool code_block = false;
  std::string url;
};

struct Layout {
  std::vector<Op> ops;
  // The extent of what was placed; the width can exceed the one asked for, as code lines and
  // tables do not wrap.
  float width = 0, height = 0;
};

float heading_size(int level, float body) {
  switch (level) {
    case 1:
      return body * 1.45f;
    case 2:
      return body * 1.25f;
    case 3:
      return body * 1.1f;
    default:
      return body;
  }
}

// Breaks spans into lines and appends the results to a Layout. It holds references, so the style
// and the layout must outlive it.
class Builder {
 public:
  static constexpr size_t NONE = SIZE_MAX;

  Builder(const MarkdownStyle& style, Layout& out) : st_(style), out_(out) {}

  ImVec2 measure(std::string_view s, float size, bool mono) {
    // Painting pushes the same font, so measured and drawn widths agree.
    if (mono && st_.mono) ImGui::PushFont(st_.mono);
    ImVec2 v = text_size(size, s);
    if (mono && st_.mono) ImGui::PopFont();
    return v;
  }
  // Taken from the normal font even on lines with inline code, which keeps the line distance even.
  float line_height(float size) { return measure("A", size, false).y + LINE_GAP; }

  // Places `spans` from (x0, y) wrapping at x0 + width; gives the height used and, in
  // `natural`, the widest line.
  float spans(const std::vector<Span>& spans, float x0, float y, float width, float size, Color color, bool bold,
              float* natural = nullptr) {
    const float lh = line_height(size);
    float x = x0, widest = 0;
    float line_top = y;
    bool line_empty = true;
    // The operation that the next piece may be appended to, or NONE after a line break or at the
    // start of a span.
    size_t last = NONE;
    auto newline = [&] {
      line_top += lh;
      x = x0;
      line_empty = true;
      last = NONE;
    };
    for (const Span& sp : spans) {
      last = NONE;
      if (sp.text == "\n") {
        newline();
        continue;
      }
      const bool mono = sp.style & markdown::CODE;
      const float ts = mono ? size * MONO_SCALE : size;
      Color c = color;
      if (sp.style & markdown::LINK) c = theme().hyperlink;
      // Comes after the link test, so a strong link takes the strong colour.
      if (sp.style & markdown::STRONG) c = theme().strong_text;
      const bool b = bold || (sp.style & markdown::STRONG);
      const float pad = mono ? 3 : 0;  // room for the code background
      std::string_view rest = sp.text;
      bool first_piece = true;
      while (!rest.empty()) {
        std::string_view piece = next_piece(rest);
        rest.remove_prefix(piece.size());
        const std::string_view word = trim_right(piece);
        // `w` counts the spaces after the word and `ww` does not. In a line of 100 with 60 used, a
        // word of 38 with a space of 4 stays, since 98 fits; the space may hang over the edge.
        float w = measure(piece, ts, mono).x;
        float ww = measure(word, ts, mono).x;
        const float lead = first_piece ? pad : 0;
        // A piece at the start of a line is not moved on, however wide: a new line would give it
        // no more room.
        if (!line_empty && x + lead + ww > x0 + width) {
          newline();
        }
        if (line_empty && word.empty()) continue;  // no spaces at a line's start
        if (line_empty && ww > width) {
          // A word longer than the line is cut wherever it fills one.
          place_long(piece, x0, width, ts, mono, c, b, sp, lh, x, line_top, widest, last);
          line_empty = false;
          first_piece = false;
          continue;
        }
        x += lead;
        put(piece, x, line_top, w, ts, mono, c, b, sp, last);
        x += w;
        widest = std::max(widest, x - x0 + (mono ? pad : 0));
        line_empty = false;
        first_piece = false;
      }
      // The matching room after inline code, so the next word does not touch its background.
      if (mono) x += pad;
    }
    if (natural) *natural = widest;
    // At least one line: with a line height of 18, two breaks give 36 + 18 = 54.
    return line_top - y + lh;
  }

  void add(Op op) {
    out_.width = std::max(out_.width, op.r.max.x);
    out_.height = std::max(out_.height, op.r.max.y);
    out_.ops.push_back(std::move(op));
  }

 private:
  static std::string_view trim_right(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }

  // A run of ASCII letters or one other character, with the spaces after it: the
  // units a line breaks between (any two CJK characters may be broken apart).
  static std::string_view next_piece(std::string_view s) {
    // For example "ab 世界" is taken as "ab ", "世" and "界". The caller passes no empty string, and
    // the result has at least one byte, so its loop moves on.
    size_t i = 0;
    if (static_cast<unsigned char>(s[0]) >= 0x80) {
      // Only steps over one character.
      (void)decode_utf8(s, i);
    } else {
      while (i < s.size() && s[i] != ' ' && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    }
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(0, std::max<size_t>(i, 1));
  }

  void put(std::string_view piece, float x, float top, float w, float ts, bool mono, Color c, bool b, const Span& sp,
           size_t& last) {
    const float h = measure("A", ts, mono).y;
    // Extends the last operation when this piece follows it directly on the same line. The exact
    // comparison works because the caller adds up `x` from the same values; a run of words then
    // becomes one operation instead of many.
    if (last != NONE && last + 1 == out_.ops.size() && out_.ops[last].r.max.x == x && out_.ops[last].r.min.y == top) {
      Op& op = out_.ops.back();
      op.text += piece;
      op.r.max.x = x + w;
      out_.width = std::max(out_.width, op.r.max.x);
      return;
    }
    Op op{.kind = Shape::Text,
          .r = {{x, top}, {x + w, top + h}},
          .color = c,
          .text = std::string(piece),
          .size = ts,
          .style = sp.style,
          .bold = b,
          .url = sp.url};
    add(std::move(op));
    last = out_.ops.size() - 1;
  }

  void place_long(std::string_view piece, float x0, float width, float ts, bool mono, Color c, bool b, const Span& sp,
                  float lh, float& x, float& top, float& widest, size_t& last) {
    size_t i = 0;
    while (i < piece.size()) {
      const size_t start = i;
      // Only steps over one character.
      (void)decode_utf8(piece, i);
      const std::string_view ch = piece.substr(start, i - start);
      const float w = measure(ch, ts, mono).x;
      // The test for `x > x0` lets a character wider than the line stand alone instead of leaving
      // an empty line before it.
      if (x > x0 && x + w > x0 + width) {
        top += lh;
        x = x0;
        last = NONE;
      }
      put(ch, x, top, w, ts, mono, c, b, sp, last);
      x += w;
      widest = std::max(widest, x - x0);
    }
  }

  const MarkdownStyle& st_;
  Layout& out_;
};

std::string marker_text(const markdown::Marker& m) { return fmt::format("{}{}", m.number, m.delim); }

// The text and the look of the whole document laid out at `width`.
Layout layout_document(const markdown::Document& doc, float width, const MarkdownStyle& style) {
  Layout out;
  Builder b(style, out);
  const ThemeColors& th = theme();
  const Color separator = ImGui::GetColorU32(ImGuiCol_Separator);
  const float body = style.body_size;
  // One list level is as wide as "0." and the style's number of spaces.
  const float indent_w = b.measure("0.", body, false).x +
                         b.measure(std::string(static_cast<size_t>(style.list_indent), ' '), body, false).x;
  float y = 0;
  for (size_t bi = 0; bi < doc.blocks.size(); ++bi) {
    const Block& blk = doc.blocks[bi];
    const float quote_x = static_cast<float>(blk.quote_depth) * QUOTE_INDENT;
    // With an indent of 20, a block in one quote and one list starts at 14 + 20 = 34.
    const float x = quote_x + static_cast<float>(blk.list_depth) * indent_w;
    // Deep nesting can use up the width; at least 1 is left, and the text then breaks after single
    // characters.
    const float w = std::max(width - x, 1.0f);
    const float top = y;
    float h = 0;
    // The marker stands in the indent to the left of `x` beside the first line and adds no height.
    if (blk.marker) {
      const markdown::Marker& m = *blk.marker;
      const float lh = b.line_height(body);
      const float cy = top + (lh - LINE_GAP) / 2;
      if (m.ordered) {
        const std::string t = marker_text(m);
        const ImVec2 ts = b.measure(t, body, false);
        // Right-aligned in its column, a space before the text.
        const float right = x - b.measure(" ", body, false).x;
        // Right alignment keeps the dots of "9." and "10." under each other.
        b.add({.kind = Shape::Text,
               .r = {{right - ts.x, top}, {right, top + ts.y}},
               .color = th.text,
               .text = t,
               .size = body});
      } else {
        const float cx = x - indent_w / 2, rad = 2.5f;
        const Shape k = m.level == 0 ? Shape::Dot : m.level == 1 ? Shape::Ring : Shape::Square;
        b.add({.kind = k, .r = {{cx - rad, cy - rad}, {cx + rad, cy + rad}}, .color = th.text});
      }
    }
    switch (blk.kind) {
      case BlockKind::Paragraph: {
        const Color c = blk.quote_depth > 0 ? th.weak_text : th.text;
        // An empty list item has no spans but keeps the height of a line for its marker.
        h = blk.spans.empty() ? b.line_height(body) : b.spans(blk.spans, x, top, w, body, c, false);
        break;
      }
      case BlockKind::Heading: {
        // A little more room above a heading than between paragraphs.
        const float hy = top + (bi > 0 ? 4 : 0);
        const float size = heading_size(blk.heading_level, body);
        h = hy - top + b.spans(blk.spans, x, hy, w, size, th.strong_text, blk.heading_level <= 4);
        // The two largest headings get a rule below, with 3 above it and 2 after it counted in the
        // height.
        if (blk.heading_level <= 2) {
          h += 3;
          b.add({.kind = Shape::Line, .r = {{x, top + h}, {x + w, top + h}}, .color = separator});
          h += 2;
        }
        break;
      }
      case BlockKind::Code: {
        const float size = body * MONO_SCALE;
        const float lh = b.measure("A", size, true).y + LINE_GAP;
        float widest = 0;
        std::vector<std::string_view> lines;
        std::string_view rest = blk.code;
        // Splits at line breaks and keeps empty lines; empty code gives one empty line, so its box
        // is one line high.
        while (true) {
          const size_t nl = rest.find('\n');
          lines.push_back(rest.substr(0, nl));
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
        for (std::string_view l : lines) widest = std::max(widest, b.measure(l, size, true).x);
        // The last line needs no gap after it: three lines of 18 give 54 + 16 - 2 = 68.
        h = static_cast<float>(lines.size()) * lh + 2 * CODE_PAD - LINE_GAP;
        // Code lines are not wrapped; the box grows with the longest and can pass the available
        // width.
        const float box_w = std::max(w, widest + 2 * CODE_PAD);
        b.add({.kind = Shape::Fill, .r = {{x, top}, {x + box_w, top + h}}, .color = th.extreme_bg});
        b.add({.kind = Shape::Stroke, .r = {{x, top}, {x + box_w, top + h}}, .color = th.window_border});
        float ly = top + CODE_PAD;
        for (std::string_view l : lines) {
          if (!l.empty()) {
            const ImVec2 ts = b.measure(l, size, true);
            b.add({.kind = Shape::Text,
                   .r = {{x + CODE_PAD, ly}, {x + CODE_PAD + ts.x, ly + ts.y}},
                   .color = th.text,
                   .text = std::string(l),
                   .size = size,
                   .style = markdown::CODE,
                   .code_block = true});
          }
          ly += lh;
        }
        break;
      }
      case BlockKind::Rule:
        h = 12;
        b.add({.kind = Shape::Line, .r = {{x, top + 6}, {x + w, top + 6}}, .color = separator});
        break;
      case BlockKind::Table: {
        size_t cols = blk.align.size();
        // A row may hold more cells than there are alignments, so the widest row counts too.
        for (const auto& row : blk.rows) cols = std::max(cols, row.size());
        std::vector<float> col_w(cols, 0);
        // Cells are first placed into a layout that is thrown away, to learn their natural widths
        // without adding operations to the document.
        Layout scratch;
        Builder measure_only(style, scratch);
        for (const auto& row : blk.rows)
          for (size_t c = 0; c < row.size(); ++c) {
            float natural = 0;
            // A width without limit, so the words of a cell stay on one line.
            measure_only.spans(row[c], 0, 0, FLT_MAX, body, th.text, false, &natural);
            col_w[c] = std::max(col_w[c], natural);
          }
        for (float& cw : col_w) cw += 2 * CELL_PAD_X;
        float table_w = 0;
        for (float cw : col_w) table_w += cw;
        // With a line height of 18, a row is 16 + 10 = 26 high.
        const float row_h = b.line_height(body) - LINE_GAP + 2 * CELL_PAD_Y;
        h = row_h * static_cast<float>(blk.rows.size());
        if (blk.header_rows)
          b.add({.kind = Shape::Fill,
                 .r = {{x, top}, {x + table_w, top + row_h * static_cast<float>(blk.header_rows)}},
                 .color = th.button_fill});
        for (size_t r = 0; r < blk.rows.size(); ++r) {
          const float ry = top + row_h * static_cast<float>(r);
          const bool header = r < blk.header_rows;
          if (r > 0) b.add({.kind = Shape::Line, .r = {{x, ry}, {x + table_w, ry}}, .color = separator});
          float cx = x;
          for (size_t c = 0; c < cols; ++c) {
            if (c < blk.rows[r].size()) {
              float natural = 0;
              measure_only.spans(blk.rows[r][c], 0, 0, FLT_MAX, body, th.text, false, &natural);
              const char a = c < blk.align.size() ? blk.align[c] : 0;
              // What the column has over this cell: a column of 96 with a text of 50 leaves 96 -
              // 16 - 50 = 30, which moves the text by 30 to the right edge or by 15 to the centre.
              const float room = col_w[c] - 2 * CELL_PAD_X - natural;
              const float off = a == 'r' ? room : a == 'c' ? room / 2 : 0;
              b.spans(blk.rows[r][c], cx + CELL_PAD_X + off, ry + CELL_PAD_Y, FLT_MAX, body,
                      header ? th.strong_text : th.text, header);
            }
            if (c > 0) b.add({.kind = Shape::Line, .r = {{cx, top}, {cx, top + h}}, .color = separator});
            cx += col_w[c];
          }
        }
        b.add({.kind = Shape::Stroke, .r = {{x, top}, {x + table_w, top + h}}, .color = separator});
        break;
      }
    }
    // The bars of the quotes around the block, through the gap below it.
    const bool last = bi + 1 == doc.blocks.size();
    // The small gap needs a tight item followed by another block in a list; the block after the
    // list gets the normal paragraph gap, and the last block none.
    const float gap = last ? 0 : blk.tight && doc.blocks[bi + 1].list_depth > 0 ? TIGHT_GAP : PARAGRAPH_GAP;
    for (int q = 0; q < blk.quote_depth; ++q) {
      const float qx = static_cast<float>(q) * QUOTE_INDENT + 3;
      // The bar runs on through the gap only if the next block is at least as deep in quotes; so
      // neighbouring blocks of a quote share an unbroken bar, which stops with the last of them.
      const bool next_quoted = !last && doc.blocks[bi + 1].quote_depth > q;
      b.add({.kind = Shape::Fill,
             .r = {{qx, top}, {qx + 3, top + h + (next_quoted ? gap : 0)}},
             .color = th.window_border});
    }
    y = top + h + gap;
  }
  out.height = std::max(out.height, y);
  return out;
}

bool openable(std::string_view url) {
  // Model output is not trusted: only web addresses go to the desktop's opener.
  for (std::string_view scheme : {"https://", "http://", "www."})
    if (url.size() > scheme.size() && equals_ignore_ascii_case(url.substr(0, scheme.size()), scheme)) return true;
  return false;
}

// Draws from the layout cursor without moving it; the caller reserves the space afterwards.
void paint_layout(const Layout& lay, const MarkdownStyle& style) {
  const ImVec2 o = ImGui::GetCursorScreenPos();
  Painter p = Painter::current();
  auto at = [&](Rect r) { return Rect{{o.x + r.min.x, o.y + r.min.y}, {o.x + r.max.x, o.y + r.max.y}}; };
  // Counts links out of view too, so a link keeps its number while the text scrolls.
  int link_no = 0;
  for (const Op& op : lay.ops) {
    const Rect r = at(op.r);
    const bool visible = ImGui::IsRectVisible({r.min.x - 2, r.min.y - 2}, {r.max.x + 2, r.max.y + 2});
    switch (op.kind) {
      case Shape::Fill:
        // The rounding follows the width: the quote bars, 3 wide, get a radius of 1, larger boxes
        // 4.
        if (visible) p.rect_filled(r, op.color, op.r.width() > 6 ? 4.0f : 1.0f);
        break;
      case Shape::Stroke:
        if (visible) p.rect_stroke_inside(r, op.color, 1);
        break;
      case Shape::Line:
        if (visible) p.line({r.min.x, r.min.y + 0.5f}, {r.max.x, r.max.y + 0.5f}, op.color, 1);
        break;
      case Shape::Dot:
        if (visible) p.circle_filled(r.center(), r.width() / 2, op.color);
        break;
      case Shape::Ring:
        if (visible) p.circle(r.center(), r.width() / 2, op.color, 1);
        break;
      case Shape::Square:
        if (visible) p.rect_filled(r, op.color);
        break;
      case Shape::Text: {
        const bool mono = op.style & markdown::CODE;
        const bool link = op.style & markdown::LINK;
        if (link) {
          const Response resp = sense_rect(r, widget_id("md-link", link_no++), "md-link");
          tooltip(resp.hovered, op.url);
          if (resp.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
          if (resp.clicked && style.shell && openable(op.url)) open_url(*style.shell, op.url);
        }
        if (!visible) break;
        // Inline code gets a small background; a code block has its box.
        if (mono && !op.code_block)
          p.rect_filled({{r.min.x - 3, r.min.y - 1}, {r.max.x + 3, r.max.y + 1}}, theme().button_fill, 3);
        if (mono && style.mono) ImGui::PushFont(style.mono);
        ImDrawList* dl = p.draw_list();
        // Marks where this text's vertices begin, before the first drawing, so the slant below
        // also moves the second copy of a bold text.
        const int v0 = dl->VtxBuffer.Size;
        p.text(r.min, op.size, op.color, op.text);
        // Bold is the same text drawn again one point to the right.
        if (op.bold) p.text({r.min.x + 1, r.min.y}, op.size, op.color, op.text);
        // The shift grows with the height above the lower edge: in a text 15 high the top moves by
        // 3 points and the bottom stays.
        if (op.style & markdown::EMPH) {
          // Slanted by hand: the faces have no italic.
          for (int v = v0; v < dl->VtxBuffer.Size; ++v)
            dl->VtxBuffer[v].pos.x += (r.max.y - dl->VtxBuffer[v].pos.y) * ITALIC_SLANT;
        }
        if (mono && style.mono) ImGui::PopFont();
        // The underline follows the slanting and is not moved by it.
        if (link) p.line({r.min.x, r.max.y}, {r.max.x, r.max.y}, op.color, 1);
        if (op.style & markdown::STRIKE) p.line({r.min.x, r.center().y}, {r.max.x, r.center().y}, op.color, 1);
        break;
      }
    }
  }
}

}  // namespace

ImVec2 markdown_size(MarkdownCache& cache, std::string_view text, float width, const MarkdownStyle& style) {
  const Layout lay = layout_document(cache.get(text), width, style);
  return {lay.width, lay.height};
}

void markdown_view(MarkdownCache& cache, std::string_view text, const MarkdownStyle& style) {
  const float width = ImGui::GetContentRegionAvail().x;
  const Layout lay = layout_document(cache.get(text), width, style);
  paint_layout(lay, style);
  // Reserved after painting, which starts at the cursor that this call moves.
  allocate_rect({std::max(lay.width, width), lay.height});
}

// Shows a text raw or rendered. The rendered form is split into segments, each in a child window
// of its own, so a wide table scrolls sideways without moving the text around it.
void collapsible_text_section(MarkdownCache& cache, const std::string& text, bool rendered,
                              std::pair<uint8_t, int64_t> key, const MarkdownStyle& style) {
  if (!rendered || trim_unicode(text).empty()) {
    plain_text_view(fmt::format("text-{}", key.first), key.second, text, !rendered, &cache);
    return;
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const std::vector<MarkdownSegment> segments = split_markdown_tables(text);
  for (size_t u = 0; u < segments.size(); ++u) {
    const std::string_view seg = segments[u].text;
    // A skipped blank segment still uses up its index, so the ids of the others follow their
    // position.
    if (trim_unicode(seg).empty()) continue;
    const Layout lay = layout_document(cache.get(seg), width, style);
    const bool wide = lay.width > width + 0.5f;
    // Room for the horizontal scroll bar, which would otherwise cover the end of the content: a
    // layout of 720 in a width of 600 gets it.
    const float h = lay.height + (wide ? ImGui::GetStyle().ScrollbarSize : 0);
    const std::string id = fmt::format("md-{}-{}-{}", key.first, key.second, u);
    // Without padding the inside of the child is as wide as the width used for the layout.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
    // The height is at least 1 because ImGui takes 0 as all the remaining space.
    ImGui::BeginChild(id.c_str(), {width, std::max(h, 1.0f)}, false, ImGuiWindowFlags_HorizontalScrollbar);
    ImGui::PushID(id.c_str());
    paint_layout(lay, style);
    allocate_rect({std::max(lay.width, width), lay.height});
    ImGui::PopID();
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
  }
}

}  // namespace vorrel
