/*
 * Draws a combo field and, while it is open, its list, and returns the index of the entry picked
 * in this frame, or none. Alongside the drawing it reports full labels, the shortened text and hit
 * areas to the paint record.
 */
#include "ui/widgets/combo.h"

#include "ui/widgets/popup_place.h"
#include "ui/widgets/text_field.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

std::optional<size_t> combo_box(std::string_view id, const ComboEntry& shown, const std::vector<ComboEntry>& entries,
                                float width, std::string_view hover_text) {
  std::optional<size_t> chosen;
  const Color normal = ImGui::GetColorU32(ImGuiCol_Text);
  const std::string key(id);
  observe_text(shown.label);
  if (width > 0) ImGui::SetNextItemWidth(width);
  // Taken before the combo is drawn, which moves the cursor and uses up the width set for the next
  // item.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const Rect r{at, {at.x + ImGui::CalcItemWidth(), at.y + ImGui::GetFrameHeight()}};
  ImGui::PushStyleColor(ImGuiCol_Text, shown.color.value_or(normal));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, theme().text_field_bg);
  const bool open = begin_combo(("##" + key).c_str(), shown.label.c_str(), ImGuiComboFlags_HeightLarge);
  // Popped before the list is drawn, so that entries start from their own colours.
  ImGui::PopStyleColor(2);
  const bool hovered = !open && ImGui::IsItemHovered();
  if (open) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const ComboEntry& e = entries[i];
      observe_text(e.label);
      // The index keeps entries with equal labels apart as ImGui items.
      ImGui::PushID(static_cast<int>(i));
      ImGui::PushStyleColor(ImGuiCol_Text, e.color.value_or(normal));
      // An entry wider than the window ends in "…" inside the list.
      const std::string label = fit_text(ImGui::GetFontSize(), e.label, combo_entry_max_width());
      if (ImGui::Selectable(label.c_str(), e.label == shown.label, 0, combo_entry_size())) chosen = i;
      ImGui::PopStyleColor();
      const Rect er{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
      record_text(er, e.color.value_or(normal), e.label);
      // Must directly follow record_text, as it changes the last recorded op: the op was recorded
      // with the full label, and its lines become the shortened one.
      if (PaintRecord* rec = active_paint_record(); rec && label != e.label) rec->ops.back().lines = {label};
      // With the id "size", the third entry is noted as "size/entry" with 2, the field itself as
      // "size" with 0.
      Painter::note_hit(er, key + "/entry", static_cast<int64_t>(i));
      ImGui::PopID();
    }
    end_combo();
  }
  const std::string drawn = combo_preview(shown.label, r.width());
  record_text(r, shown.color.value_or(normal), shown.label);
  if (PaintRecord* rec = active_paint_record(); rec && drawn != shown.label) rec->ops.back().lines = {drawn};
  Painter::note_hit(r, key, 0);
  tooltip(hovered, combo_hover(shown.label, drawn, hover_text));
  return chosen;
}

}  // namespace vorrel
