#pragma once
// A panel at the bottom of the current window whose height is its content's, as
// measured in the last frame: what is drawn above it leaves that much room, so the
// panel keeps its place at the bottom while it grows and shrinks. UI thread only.
#include <string_view>

namespace vorrel {

inline constexpr float BOTTOM_PANEL_MIN_HEIGHT = 20;

class BottomPanel {
 public:
  // `first`: the height to leave before the panel was ever measured (its first frame).
  explicit BottomPanel(std::string_view id, float first = BOTTOM_PANEL_MIN_HEIGHT);
  // The room to leave below what is drawn before the panel.
  float height() const { return height_; }
  // Places the cursor at the panel's top; the panel's content follows.
  void begin();
  // Measures the content for the next frame.
  void end();

 private:
  unsigned id_ = 0;
  float height_ = BOTTOM_PANEL_MIN_HEIGHT;
  float top_ = 0;
};

}  // namespace vorrel
