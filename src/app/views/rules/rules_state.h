#pragma once
// What the rules window keeps between frames. UI thread only.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace vorrel {

struct RulesWindowState {
  // Brings the window in front of the tasks window in the frame it opens.
  bool raise = false;
  bool scroll_to_end = false;
  float pane_height = 0;
  float content_height = 0;
  // The frame the window was last drawn in: a gap means it opens again.
  int drawn_frame = -1;
  // A delete waiting for its question: the rule's index and name when asked.
  std::optional<std::pair<size_t, std::string>> delete_question;
  bool question_opening = false;
  // The name field of the rule just added takes the keyboard.
  bool focus_new_name = false;
};

struct RulesViewState {
  RulesWindowState rules_window;
};

}  // namespace vorrel
