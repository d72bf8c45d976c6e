#pragma once
// Custom-painted rows: the title bar of the tall windows (tasks, rules) with its row
// of buttons, and list rows (the tasks window's task list): a row of the list's width
// that senses clicks and hovering and paints its own background, a selected row tinted
// with a bar along its left edge, a hovered one filled, a pointed-out one outlined;
// the caller paints what the row shows. And the pairing of the items of a working
// list with those of the saved one that the rows' unsaved marks and the direct writes
// (a switch, a delete) rest on. UI thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/widgets/widgets.h"

namespace vorrel {

inline constexpr float WINDOW_TITLE_HEIGHT = 36;

struct TitleButton {
  std::string label;
  std::optional<Color> color;
  std::string hover_text;
  bool enabled = true;
  std::optional<Icon> icon;  // an icon after the text
  bool clicked = false;
};

// The bar along the top of the current window: the title at 15 points, the close
// button at the right end, the buttons leftwards from it (the first nearest to it),
// a rule under it; the layout cursor goes below it. True when closed.
bool window_title_bar(std::string_view title, std::vector<TitleButton>& buttons);

// The accent of the selection in the theme in use.
Color selection_color();

struct ListRowStyle {
  bool selected = false;
  bool outlined = false;
  Color pane_fill = 0;  // what the selection's tint is laid over
};

// A row `width` × `height` at the layout cursor, registered under (salt, item).
Response list_row(std::string_view salt, int64_t item, float width, float height, const ListRowStyle& style);

// For each working item, the index of its saved counterpart, or none. An item equal
// in every field to a saved item no earlier working item took is paired with it (the
// pairing the unsaved marks show); the working items left over are paired, in order,
// with the saved items left over that bear the same name (an item edited since it was
// saved). A name is never enough on its own to take a saved item that another working
// item already stands for: two items of one name stay two.
template <class T>
std::vector<std::optional<size_t>> saved_counterparts(const std::vector<T>& working, const std::vector<T>& saved) {
  std::vector<std::optional<size_t>> out(working.size());
  std::vector<bool> used(saved.size(), false);
  for (size_t i = 0; i < working.size(); ++i) {
    for (size_t j = 0; j < saved.size(); ++j) {
      if (!used[j] && saved[j] == working[i]) {
        used[j] = true;
        out[i] = j;
        break;
      }
    }
  }
  for (size_t i = 0; i < working.size(); ++i) {
    if (out[i]) continue;
    for (size_t j = 0; j < saved.size(); ++j) {
      if (!used[j] && saved[j].name == working[i].name) {
        used[j] = true;
        out[i] = j;
        break;
      }
    }
  }
  return out;
}

}  // namespace vorrel
