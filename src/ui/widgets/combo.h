#pragma once
// Combo boxes whose closed text and entries can each have a colour of their own (the
// task colours, a missing program in the warning orange), with a hover text. The
// closed text and the entries of an open list are written to the paint record, and
// the box and each entry are hit areas: (id) and (id + "/entry", index). UI thread only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/paint/painter.h"

namespace vorrel {

// Marks unsaved things and warnings in both themes.
inline constexpr Color WARNING_ORANGE = IM_COL32(230, 160, 60, 255);

struct ComboEntry {
  std::string label;
  std::optional<Color> color;  // none: the normal text colour
};

// The box, `width` wide (0: the toolkit's default width), showing `shown`; gives the
// index of the entry chosen in this frame.
std::optional<size_t> combo_box(std::string_view id, const ComboEntry& shown, const std::vector<ComboEntry>& entries,
                                float width = 0, std::string_view hover_text = {});

// A choice of one value among `values`, shown by `label_of`; sets `value` and reports
// whether it changed.
template <class T, class Label>
bool combo_value(std::string_view id, T& value, const std::vector<T>& values, Label label_of, float width = 0,
                 std::string_view hover_text = {}) {
  std::vector<ComboEntry> entries;
  entries.reserve(values.size());
  for (const T& v : values) entries.push_back(label_of(v));
  auto chosen = combo_box(id, label_of(value), entries, width, hover_text);
  if (!chosen || values[*chosen] == value) return false;
  value = values[*chosen];
  return true;
}

}  // namespace vorrel
