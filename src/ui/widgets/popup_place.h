#pragma once
// Where menus, popups, hover panels and tooltips go, and what they are drawn on. Each
// opens at its anchor (below a button, under the pointer) and is moved left, or up
// above its anchor, as far as it takes to stay inside the window, as a desktop menu
// stays on the screen; all are drawn on an opaque background, so nothing behind them
// shows through. UI thread only.
#include <imgui.h>

#include <string>
#include <string_view>

#include "ui/paint/painter.h"

namespace vorrel {

// The top-left corner of a popup of `size` that belongs to `anchor`: at the anchor's
// left edge below it; moved left when it would leave `area` on the right; above the
// anchor when it has no room below but room above, else moved up to the area's bottom;
// the area's left or top edge wins for a popup larger than the area.
ImVec2 place_popup(Rect anchor, ImVec2 size, Rect area);
// The same as the point the popup's pivot goes to: the pivot (0 or 1 on each axis) is
// the corner of the popup that lies at `at` (0, 0 its top-left corner).
struct PopupAnchor {
  ImVec2 at;
  ImVec2 pivot;
};
PopupAnchor popup_anchor(Rect anchor, ImVec2 size, Rect area);

// The rectangle popups stay inside: the main window's, in points.
Rect popup_area();

// The colour every popup is filled with.
Color popup_background();

// A popup window named `name` (unique per popup) placed by place_popup for `anchor`,
// sized to its content, on the opaque background. In the frame it opens it is laid
// out without being shown, so that it is placed at its real size. Call
// end_popup_window in any case.
bool begin_popup_window(const char* name, Rect anchor, ImVec2 padding, float rounding);
void end_popup_window();

// A combo box (the toolkit's look and behaviour) whose list is placed by place_popup
// below the box and filled like the menus; a list left open while the window was
// hidden is closed. True while the list is open: then call end_combo.
bool begin_combo(const char* label, const char* preview, ImGuiComboFlags flags = 0);
void end_combo();
// The widest an entry of an open combo list shows whole: the toolkit keeps the list
// inside the window, and a longer entry ends in "…" there.
float combo_entry_max_width();
// The size of an entry of an open combo list (the width the list's): its height and
// the spacing below it make a whole number of pixels. The toolkit rounds each row's
// position toward zero, so rows of a fractional height that a scrolled list has moved
// above the screen's top edge (at negative positions) came out a pixel taller than
// those below it: the list grew as it scrolled, and its end was cut off.
ImVec2 combo_entry_size();
// The closed text of a combo box `width` wide as it shows: cut to end in "…" where it
// is wider than the box leaves beside its arrow.
std::string combo_preview(std::string_view preview, float width, ImGuiComboFlags flags = 0);
// The hover text of a combo box whose closed text may be cut: then the whole closed
// text, above the box's own hover text.
std::string combo_hover(std::string_view preview, std::string_view shown, std::string_view hover);

// A hover panel (tooltip) at the pointer, at most `max_width` wide, placed and filled
// like the popups. False, and nothing to end, while a menu is shown: a tooltip never
// covers an open menu. In a frame the pointer moved in it is laid out unseen: it shows
// while the pointer rests, never over the control the pointer is on its way to.
bool begin_hover_popup(float max_width);
void end_hover_popup();

// A popup or tooltip was laid out unseen in this frame (it opened), or another part of
// the window was (see note_laid_out_unseen): it shows in the next one, which the frame
// loop must then draw.
bool popup_needs_frame();
// The window being drawn is kept unseen in this frame and shows in the next one.
void note_laid_out_unseen();

// A menu was up (shown, or laid out unseen in the frame it opened) in this frame or
// the last one.
bool popup_menu_shown();

}  // namespace vorrel
