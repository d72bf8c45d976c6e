#pragma once
// A vertical scroll area that sticks to the bottom: while it is scrolled to the end it
// follows what is added, otherwise it stays where the user put it. With the rows of a
// long list measured once, only the rows in view are laid out in each frame. UI thread.
#include <cstddef>
#include <string_view>
#include <vector>

namespace vorrel {

// Begins the area in the space left at the cursor less `reserve_bottom` points; its
// scroll state lives under `id`. What it holds is laid out at the width it has beside
// its scroll bar, whether the bar shows yet or not, so that nothing is laid out anew
// when the bar comes. Always pair with end_stick_bottom_area.
void begin_stick_bottom_area(std::string_view id, float reserve_bottom = 0);
// An area that stands at its end is never seen above it: from the frame it appears
// until the frame it shows its end (at most a few), it is kept unseen, and
// popup_needs_frame asks for the next frame.
void end_stick_bottom_area();

// The heights of a list's rows at the width they were laid out at. A row is known by
// its position and a version (the caller's count of what it holds): a row whose
// version changed is laid out again.
class RowHeights {
 public:
  // True when the row is to be drawn now (in view, or not measured at this width);
  // otherwise its remembered height is skipped over and nothing needs drawing.
  bool begin_row(size_t row, size_t version);
  // After a drawn row: remembers the height it took.
  void end_row(size_t row);
  // The rows beyond `count` are gone.
  void truncate(size_t count);
  size_t measured() const { return heights_.size(); }

 private:
  struct Row {
    float height = -1;
    size_t version = 0;
    size_t fonts = 0;  // the atlas it was measured with (new characters, another zoom)
  };
  std::vector<Row> heights_;
  float width_ = -1;
  size_t fonts_ = 0;
  float row_top_ = 0;
  float max_before_ = 0;  // the lowest point laid out before the row (screen)
  size_t version_ = 0;
};

}  // namespace vorrel
