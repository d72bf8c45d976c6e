#pragma once
// The toolkit's own controls as the settings pages use them, each also written to the
// paint record (its label and a hit area under a salt) so that a test sees and clicks
// what a user would. UI thread only.
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ui/paint/painter.h"
#include "ui/widgets/text_field.h"

namespace vorrel {

// A push button; disabled buttons are drawn faint and never report a click.
bool push_button(std::string_view label, std::string_view salt, int64_t id = 0, bool enabled = true,
                 std::string_view hover = {});
// A link-styled text; true when clicked.
bool link_text(std::string_view label, std::string_view salt, std::string_view hover);
// A single-line field of `width` (or what the line has left) with a hint shown while
// it is empty.
bool text_field(std::string_view salt, int64_t id, std::string& value, float width, std::string_view hint = {});
bool check_box(std::string_view label, bool& value, std::string_view salt, std::string_view hover = {});
// A combo box of `width`, or of what the line has left when that is less: `entries`
// runs inside its open list, which it draws with combo_entry.
void combo_box(std::string_view salt, int64_t id, std::string_view closed_text, float width, std::string_view hover,
               const std::function<void()>& entries);
// One entry of the open list; the hit is recorded under "combo:" + label.
bool combo_entry(std::string_view label, bool selected);
// Integer drag field in [lo, hi], 0.25 per pixel, typed input clamped too; true when changed.
bool drag_int(std::string_view salt, int& value, int lo, int hi, const char* format, std::string_view hover = {});
// A weak text (small when `small`), wrapped at the available width when `wrap`.
void weak_text(std::string_view text, bool small = false, bool wrap = false);

// Grid rows of the pages: a label column of `label_width`, 12 points, the controls.
struct GridRows {
  float label_width = 0;
  float x0 = 0;
  // Starts a row: the label (may be empty) centred on one control's height.
  void row(std::string_view label) const;
};
// A grid whose label column fits the widest of `labels`.
GridRows grid_rows(std::initializer_list<std::string_view> labels);

// Places the next item, `width` wide, on the line of the last one when it ends before
// `right` (screen x); otherwise at the start of the next line, at `wrap_x` (the
// window's x), so that nothing is cut off at a narrow width or a large zoom.
void beside(float width, float wrap_x, float right);
// Widths of a text button and of a status text.
float button_width(std::string_view label);
float label_width(std::string_view text);
// `width`, or what the line has left from the cursor when that is less: a control of
// a fixed width never runs past the page (under its scroll bar) at a large zoom.
float fit_width(float width);
// The right end (screen x) of the window's content, left of its scroll bar.
float content_right();

// One control's height: the button font's row plus the frame's margins, plus 2.
float control_height();

}  // namespace vorrel
