#pragma once
// One rule for the keys of every window and dialog drawn over the main window: Esc
// does what its "关闭" or "取消" does, Enter presses its default button, and a window
// that opens puts the keyboard into its first field. Only the fixed window in front
// answers the keys. Esc first leaves a text field or an open list; Enter in a
// multi-line field is a new line. UI thread only.
#include <cstdint>
#include <string_view>

#include "ui/widgets/widgets.h"

namespace vorrel {

struct DialogKeys {
  bool escape = false;
  bool enter = false;
};

// The keys of this frame for the current window (between begin_fixed_window and
// end_fixed_window); none unless it is the fixed window in front.
DialogKeys dialog_keys();

// Whether the current window is the fixed window in front of the others.
bool fixed_window_in_front();
// begin_fixed_window tells which windows are fixed ones.
void note_fixed_window(ImGuiID id);

// Asks for the keyboard to go to a text field of the window titled `window_title`:
// the field `field_id` (as given to text_field; `item` tells apart the fields of a
// list, -1 any of them), or with none the first field the window draws. The request
// stands until such a field is drawn or the window ends a frame without one.
void request_field_focus(std::string_view window_title, std::string_view field_id = {}, int64_t item = -1);
// Called by the text fields just before they draw: true when this field takes the
// focus asked for (the caller then gives it the keyboard).
bool take_field_focus(std::string_view field_id, int64_t item);
// Called as a fixed window ends: a request for it that no field took is dropped.
void end_field_focus_frame();

enum class DialogAnswer { None, Yes, No };

struct Question {
  // The toolkit's identity of the question's window.
  std::string_view window_title;
  std::string_view title;
  std::string_view text;
  std::string_view yes_label;
  // The yes button in red: it destroys something.
  bool danger = true;
  // Enter presses yes; otherwise Enter presses "取消".
  bool yes_is_default = true;
  // The frame it comes up in: it takes the front.
  bool opening = false;
};

// A small dialog over the main window asking `text`, with the yes button and "取消";
// Esc and its × answer No. It stays in front of the other windows while it waits. The
// second press of a double click never answers yes: a double click meant for a button
// under the question cannot confirm it.
DialogAnswer question_dialog(const Question& q);

}  // namespace vorrel
