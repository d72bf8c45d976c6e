#pragma once
// The small widgets every window draws with: icon buttons, check box, form label,
// section heading, the search field's clear button, the dialog title bar and the
// icon buttons with hover previews. Buttons allocate at the layout cursor, sense
// clicks, paint, show their tooltip and return what happened; the caller acts.
// UI thread only.
#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/item.h"
#include "ui/paint/icons.h"
#include "ui/paint/painter.h"

namespace vorrel {

// The colour roles of the light and dark themes that the widgets use.
struct ThemeColors {
  bool dark = true;
  Color text;
  Color weak_text;
  Color strong_text;
  Color hyperlink;
  Color panel_fill;
  Color extreme_bg;
  Color faint_bg;
  Color text_field_bg;
  Color window_border;
  Color hovered_fill;
  Color hovered_fg;
  Color button_fill;
  float interact_height = 22;
};

ThemeColors theme_colors_for(bool dark);
// The roles of the theme in use.
const ThemeColors& theme();
// Switches the roles (apply_theme calls it together with the ImGui style colours).
void use_theme_colors(bool dark);

inline constexpr Color DANGER_RED = IM_COL32(232, 17, 35, 255);
inline constexpr Color WHITE = IM_COL32(255, 255, 255, 255);

// Text sizes of the styles, in points.
inline constexpr float SMALL_TEXT = 10.5f;
inline constexpr float BODY_TEXT = 13.5f;

struct Response {
  bool clicked = false;
  bool secondary_clicked = false;
  bool hovered = false;
  Rect rect;
  ImGuiID id = 0;
};

// An id (salt, item id) within the current ID stack: list rows keep their state while
// they scroll or the list reloads.
ImGuiID widget_id(std::string_view salt, int64_t item_id = 0);

// Takes a rectangle of `size` at the layout cursor without sensing anything.
Rect allocate_rect(ImVec2 size);
// Registers `rect` under `id` as a clickable area (recorded for tests under salt/item).
Response sense_rect(Rect rect, ImGuiID id, std::string_view salt = {}, int64_t item_id = 0);
// Registers `rect` for hover only.
bool hover_rect(Rect rect, ImGuiID id);
// A label at the layout cursor, written to the paint record; with `wrap` it wraps at
// the wrap width in force (none set: no wrapping).
void text_label(std::string_view text, Color color, bool wrap = false);
// `text` wrapped at `width` as a wrapping label is, in at most `max_lines` lines: the
// last one shown ends in "…" when more would follow.
void text_label_lines(std::string_view text, Color color, float width, size_t max_lines);
// The lines text_label_lines shows.
std::vector<std::string> capped_lines(ImFont* font, float size, std::string_view text, float width, size_t max_lines);
// Shows `text` as a tooltip when `hovered`.
void tooltip(bool hovered, std::string_view text);
// A hover panel at the pointer, at most the screen width less 24 points wide, its
// labels wrapping there; false (nothing to end) while a menu is shown.
bool begin_hover_panel();
void end_hover_panel();

void paint_icon_button(Rect rect, bool hovered, Icon icon, std::optional<Color> hover_fill,
                       std::optional<Color> hover_icon, std::optional<Color> normal_icon, Color background,
                       float rounding = 0, ImDrawFlags corners = ImDrawFlags_RoundCornersNone);

Response icon_button(Icon icon, float width, float height, std::string_view hover_text);
Response close_icon_button(Icon icon, float width, float height, std::string_view hover_text);
Response danger_icon_button(Icon icon, float width, float height, std::string_view hover_text);
Response dialog_close_button(Icon icon, float width, float height, float rounding, ImDrawFlags corners,
                             std::string_view hover_text);
Response tinted_icon_button(std::string_view salt, int64_t item_id, Icon icon, float width, float height,
                            std::string_view hover_text, Color color, Color background);
Response toggle_icon_button(std::string_view salt, int64_t item_id, Icon icon, float width, float height,
                            std::string_view hover_text, std::optional<Color> hover_fill, Color background);
float icon_label_button_width(float width, float height, std::optional<int64_t> count);
Response icon_label_button(std::string_view salt, Icon icon, float width, float height, std::optional<int64_t> count,
                           std::string_view hover_text, Color background);
void paint_check_box(Painter& painter, Rect rect, bool checked, bool hovered, Color fill, Color accent, Color border);
Response icon_text_button(std::string_view label, Icon icon, std::string_view hover_text);
Response form_label(std::string_view text);
void section_heading(std::string_view text);
// True when it cleared `text`.
bool search_clear_button(std::string_view id_salt, Rect field_rect, std::string& text);

// One flag per element of `first`: true when no unused equal element of `second` is left.
template <class T>
std::vector<bool> same_items_unordered(const std::vector<T>& first, const std::vector<T>& second) {
  std::vector<bool> used(second.size(), false);
  std::vector<bool> out;
  out.reserve(first.size());
  for (const auto& a : first) {
    bool found = false;
    for (size_t j = 0; j < second.size(); ++j) {
      if (!used[j] && second[j] == a) {
        used[j] = true;
        found = true;
        break;
      }
    }
    out.push_back(!found);
  }
  return out;
}

// --- dialog title bar ---

inline constexpr float DIALOG_TITLE_HEIGHT = 36;
// Draws the caption of the current dialog window; true in the frame its close button
// was clicked.
bool dialog_title_bar(std::string_view title);
void dialog_title_close(bool& closed, float corner, float& used_width, Rect bar);

// --- icon buttons with hover previews ---

enum class PreviewStyle : uint8_t { Theme, Accent };
inline constexpr size_t HOVER_PREVIEW_CHARS = 500;

Response preview_icon_button(std::string_view salt, int64_t item_id, Icon icon, float width, float height,
                             std::string_view hover_text, const std::optional<std::string>& preview, PreviewStyle style,
                             Color background);
void hover_text_panel(std::string_view text);
void hover_preview_panel(std::string_view title, const std::optional<std::string>& preview);
void entry_summary_panel(const ClipItem& entry);
// The file names of the first `limit` paths, one a line, then "…共 {} 个文件" when more.
std::string file_list_preview(const std::vector<std::string>& paths, size_t limit);

// A region that senses a drag (once per press, past the drag threshold) and a
// double-click, registered under `salt`.
struct DragRegion {
  bool started = false;
  bool double_clicked = false;
};
DragRegion drag_region(Rect region, std::string_view salt);

}  // namespace vorrel
