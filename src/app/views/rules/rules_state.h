#pragma once
// What the rules window keeps between frames. UI thread only.
#include <cstddef>
#include <optional>

namespace vorrel {

struct RulesWindowState {
  // Brings the window in front of the tasks window in the frame it opens.
  bool raise = false;
  bool scroll_to_end = false;
  float pane_height = 0;
  float content_height = 0;
};

struct RulesViewState {
  RulesWindowState rules_window;
};

}  // namespace vorrel
