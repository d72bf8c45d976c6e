#pragma once
// A long plain text, wrapped at the width at hand, of which only the pieces in view
// are laid out in each frame: the text is cut into pieces of whole lines once, and
// its characters are handed to the font atlas once, not in every frame. UI thread.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/paint/painter.h"
#include "ui/widgets/scroll_area.h"

namespace vorrel {

inline constexpr size_t LONG_TEXT_PIECE_BYTES = 4096;

class LongText {
 public:
  // Draws `text`; a text of another size or start than the last one is cut anew.
  void draw(std::string_view text, Color color);
  size_t pieces() const { return pieces_.size(); }
  // The characters of `text`, counted when it is cut.
  size_t chars(std::string_view text);

 private:
  void cut(std::string_view text);
  bool changed(std::string_view text) const;
  size_t size_ = static_cast<size_t>(-1);
  size_t chars_ = 0;
  std::string head_;
  std::vector<std::pair<size_t, size_t>> pieces_;  // offset, length
  RowHeights rows_;
};

}  // namespace vorrel
