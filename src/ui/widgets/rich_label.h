#pragma once
// Labels in the text styles (small, body; weak, strong or any colour) and the symbols
// that lead some of them. The interface font is 16-bit and has no emoji, so a symbol
// such as the thought bubble or the warning sign is painted, never left to the font to
// show as a box or "?". UI thread only.
#include <optional>
#include <string>
#include <string_view>

#include "ui/paint/painter.h"

namespace vorrel {

// A label at `size` points; with `wrap` it wraps at the wrap width in force.
void styled_label(std::string_view text, float size, Color color, bool wrap = false);

enum class Symbol : uint8_t { Thought, Question, Warning, Forbidden };

// A leading symbol the font cannot show and the text after it (and its blank).
struct SymbolText {
  std::optional<Symbol> symbol;
  std::string_view rest;
};
SymbolText split_leading_symbol(std::string_view text);

// Paints the symbol into a square of the text's height at the cursor.
void symbol(Symbol s, float size, Color color);
// The text with its leading symbol painted, on one line; with `wrap` the text wraps.
void symbol_label(std::string_view text, float size, Color color, bool wrap = false);

}  // namespace vorrel
