#pragma once
// The form controls of the editing windows: text fields with a hint (a single-line
// field of a given width and a multi-line field that grows with its text between a
// least and a most number of rows), a check box and a text button. Each registers its
// box as a hit area under its id (a button and a check box under their label), so
// that tests find it, and writes its text to the paint record. UI thread only.
#include <cstdint>
#include <string>
#include <string_view>

#include <optional>

#include "ui/widgets/widgets.h"

namespace vorrel {

struct TextFieldResponse {
  bool changed = false;
  bool active = false;
  Rect rect;
};

// A single-line field on `text`; the hint shows while it is empty. A width of 0 or
// less fills the rest of the row.
// `item` tells apart the fields of one id in a list (their hit areas too).
TextFieldResponse text_field(std::string_view id, std::string& text, std::string_view hint, float width = 0,
                             int64_t item = 0);

// A multi-line field on `text`, `width` wide (0: the rest of the row), as high as its
// lines need between `min_rows` and `max_rows` (it scrolls beyond); the hint shows
// while it is empty and the field is not being typed in.
TextFieldResponse multiline_field(std::string_view id, std::string& text, std::string_view hint, float width,
                                  int min_rows, int max_rows, int64_t item = 0);

// The height of a multi-line field showing `rows` lines.
float multiline_field_height(int rows);

// ImGui's active text field edits a copy of its own and writes it over the caller's
// text in every frame, so a text the caller changed meanwhile (a sent reply emptied)
// would come back. Called just before the field `field` is drawn: such a change
// becomes the field's text, with the cursor at its end, and the field stays active.
void adopt_caller_text(ImGuiID field, const std::string& text);

// Paints `hint` in the weak colour where the text of the field at `field` starts, on
// the top line for a multi-line field. A multi-line field is a window of its own whose
// fill covers what its parent painted there: its hint goes on the field's own draw
// list, found by the field's id `multiline` in the current window.
void paint_field_hint(Rect field, std::string_view hint, std::optional<ImGuiID> multiline);

// Writes a text that ImGui drew itself (a label of a control) to the paint record; its
// characters are observed, as every drawn text's are.
void record_text(Rect rect, Color color, std::string_view text);

// A check box on `value` with its label; true when it was switched.
bool check_box(std::string_view label, bool& value, std::string_view hover_text = {}, int64_t item = 0);

// A button with a text (in `color` when given); a disabled one senses nothing.
Response text_button(std::string_view label, std::optional<Color> color = std::nullopt,
                     std::string_view hover_text = {}, bool enabled = true, int64_t item = 0);
// A button for an action that destroys something: white text on a red fill, readable
// in both themes.
Response danger_button(std::string_view label, std::string_view hover_text = {}, int64_t item = 0);
struct DangerButtonColors {
  Color fill, hovered, active, text;
};
DangerButtonColors danger_button_colors();
// The width text_button takes for `label`.
float text_button_width(std::string_view label);

}  // namespace vorrel
