#include "ui/widgets/popup_place.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

// Menus and popups are named with this prefix, so that a tooltip can tell whether one
// is up.
constexpr std::string_view MENU_PREFIX = "##popup_";
// The pointer's arrow: a tooltip opens below it.
constexpr float POINTER_HEIGHT = 22;

// A window that was not drawn in the last frame comes back at the size it had then,
// which may be another content's: it is laid out once unseen, at no size, like the
// toolkit's own popups, and shown from the next frame at its real size.
void measure_when_appearing(const char* name) {
  ImGuiWindow* w = ImGui::FindWindowByName(name);
  if (!w || w->LastFrameActive >= ImGui::GetFrameCount() - 1) return;
  w->HiddenFramesCannotSkipItems = std::max<ImS8>(w->HiddenFramesCannotSkipItems, 1);
  w->Size = w->SizeFull = ImVec2(0, 0);
  w->ContentSize = w->ContentSizeIdeal = ImVec2(0, 0);
}

// The size a window's content asked for when it was last drawn, noted as it ended: the
// toolkit sizes a self-sizing window by it only in the frame after, so the window's
// own size lags a frame behind its content (a new menu is tiny in its first frame).
constexpr const char* MEASURED_W = "##measured_w";
constexpr const char* MEASURED_H = "##measured_h";

void note_measured_size() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float cw = std::max(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - w->DC.CursorStartPos.x;
  const float ch = std::max(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y;
  w->StateStorage.SetFloat(ImHashStr(MEASURED_W), std::floor(cw) + 2 * w->WindowPadding.x);
  w->StateStorage.SetFloat(ImHashStr(MEASURED_H), std::floor(ch) + 2 * w->WindowPadding.y);
}

ImVec2 last_size(const char* name) {
  ImGuiWindow* w = ImGui::FindWindowByName(name);
  if (!w) return ImVec2(0, 0);
  return {w->StateStorage.GetFloat(ImHashStr(MEASURED_W), w->SizeFull.x),
          w->StateStorage.GetFloat(ImHashStr(MEASURED_H), w->SizeFull.y)};
}

// What the record of a test sees of the popup's frame: its rectangle and its fill.
void note_frame(float rounding) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->Hidden) return;
  if (PaintRecord* rec = active_paint_record()) {
    rec->ops.push_back({.kind = OpKind::RectFilled,
                        .rect = {w->Pos, {w->Pos.x + w->Size.x, w->Pos.y + w->Size.y}},
                        .color = popup_background(),
                        .rounding = rounding,
                        .text = w->Name});
  }
}

// The side a popup opens to is chosen by the size it had in the last frame; the
// toolkit then aligns the edge that side needs with the size of this frame, so that a
// popup whose content grew stays inside all the same.
void place_next_window(Rect anchor, ImVec2 last) {
  const PopupAnchor a = popup_anchor(anchor, last, popup_area());
  ImGui::SetNextWindowPos(a.at, ImGuiCond_Always, a.pivot);
}

void push_background() {
  const ImVec4 bg = ImGui::ColorConvertU32ToFloat4(popup_background());
  ImGui::PushStyleColor(ImGuiCol_WindowBg, bg);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, bg);
  ImGui::SetNextWindowBgAlpha(1.0f);
}

}  // namespace

PopupAnchor popup_anchor(Rect anchor, ImVec2 size, Rect area) {
  PopupAnchor a{{anchor.min.x, anchor.max.y}, {0, 0}};
  if (size.x >= area.width()) {
    a.at.x = area.min.x;
  } else if (anchor.min.x + size.x > area.max.x) {
    a.at.x = area.max.x;
    a.pivot.x = 1;
  } else {
    a.at.x = std::max(a.at.x, area.min.x);
  }
  if (size.y >= area.height()) {
    a.at.y = area.min.y;
  } else if (anchor.max.y + size.y > area.max.y) {
    a.at.y = anchor.min.y - size.y >= area.min.y ? anchor.min.y : area.max.y;
    a.pivot.y = 1;
  } else {
    a.at.y = std::max(a.at.y, area.min.y);
  }
  return a;
}

ImVec2 place_popup(Rect anchor, ImVec2 size, Rect area) {
  const PopupAnchor a = popup_anchor(anchor, size, area);
  return {a.at.x - size.x * a.pivot.x, a.at.y - size.y * a.pivot.y};
}

Rect popup_area() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  return {vp->Pos, {vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y}};
}

Color popup_background() { return theme().extreme_bg; }

bool begin_popup_window(const char* name, Rect anchor, ImVec2 padding, float rounding) {
  std::string full = std::string(MENU_PREFIX) + name;
  measure_when_appearing(full.c_str());
  place_next_window(anchor, last_size(full.c_str()));
  push_background();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  const bool open = ImGui::Begin(full.c_str(), nullptr, flags);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  if (open) {
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    note_frame(rounding);
  }
  return open;
}

void end_popup_window() {
  note_measured_size();
  ImGui::End();
}

std::string combo_preview(std::string_view preview, float width, ImGuiComboFlags flags) {
  const float arrow = (flags & ImGuiComboFlags_NoArrowButton) ? 0.0f : ImGui::GetFrameHeight();
  return fit_text(ImGui::GetFontSize(), preview, width - arrow - 2 * ImGui::GetStyle().FramePadding.x);
}

std::string combo_hover(std::string_view preview, std::string_view shown, std::string_view hover) {
  if (shown == preview) return std::string(hover);
  return hover.empty() ? std::string(preview) : std::string(preview) + "\n" + std::string(hover);
}

bool begin_combo(const char* label, const char* preview, ImGuiComboFlags flags) {
  // The toolkit's own combo box, but for where its list goes: the toolkit places a list
  // by rules of its own, the program places every menu alike.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiNextWindowDataFlags next_flags = g.NextWindowData.Flags;
  g.NextWindowData.ClearFlags();
  if (window->SkipItems) return false;
  const ImGuiStyle& style = g.Style;
  const ImGuiID id = window->GetID(label);
  const float arrow = (flags & ImGuiComboFlags_NoArrowButton) ? 0.0f : ImGui::GetFrameHeight();
  const ImVec2 label_size = ImGui::CalcTextSize(label, nullptr, true);
  const float w = (flags & ImGuiComboFlags_NoPreview) ? arrow : ImGui::CalcItemWidth();
  const ImVec2 at = window->DC.CursorPos;
  const ImRect bb(at, {at.x + w, at.y + label_size.y + style.FramePadding.y * 2});
  const ImRect total(bb.Min, {bb.Max.x + (label_size.x > 0 ? style.ItemInnerSpacing.x + label_size.x : 0), bb.Max.y});
  ImGui::ItemSize(total, style.FramePadding.y);
  if (!ImGui::ItemAdd(total, id, &bb)) return false;

  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  const ImGuiID popup_id = ImHashStr("##ComboPopup", 0, id);
  char name[40];
  std::snprintf(name, sizeof name, "%.*scombo_%08x", static_cast<int>(MENU_PREFIX.size()), MENU_PREFIX.data(),
                popup_id);
  bool open = ImGui::IsPopupOpen(popup_id, ImGuiPopupFlags_None);
  if (open) {
    // Not drawn in the last frame (the window was hidden, or the box scrolled away):
    // closed, as the task menus are, instead of found open at the next show.
    const ImGuiWindow* list = ImGui::FindWindowByName(name);
    const ImGuiPopupData& data = g.OpenPopupStack[g.BeginPopupStack.Size];
    if (data.OpenFrameCount < g.FrameCount - 1 && (!list || list->LastFrameActive < g.FrameCount - 1)) {
      ImGui::ClosePopupToLevel(g.BeginPopupStack.Size, false);
      open = false;
    }
  }
  if ((pressed || g.NavActivateId == id) && !open) {
    ImGui::OpenPopupEx(popup_id, ImGuiPopupFlags_None);
    open = true;
  }

  // The box, drawn as the toolkit draws it.
  const float value_x2 = std::max(bb.Min.x, bb.Max.x - arrow);
  ImGui::RenderNavHighlight(bb, id);
  if (!(flags & ImGuiComboFlags_NoPreview)) {
    window->DrawList->AddRectFilled(
        bb.Min, {value_x2, bb.Max.y}, ImGui::GetColorU32(hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg),
        style.FrameRounding,
        (flags & ImGuiComboFlags_NoArrowButton) ? ImDrawFlags_RoundCornersAll : ImDrawFlags_RoundCornersLeft);
  }
  if (!(flags & ImGuiComboFlags_NoArrowButton)) {
    window->DrawList->AddRectFilled(
        {value_x2, bb.Min.y}, bb.Max, ImGui::GetColorU32((open || hovered) ? ImGuiCol_ButtonHovered : ImGuiCol_Button),
        style.FrameRounding, w <= arrow ? ImDrawFlags_RoundCornersAll : ImDrawFlags_RoundCornersRight);
    if (value_x2 + arrow - style.FramePadding.x <= bb.Max.x) {
      ImGui::RenderArrow(window->DrawList, {value_x2 + style.FramePadding.y, bb.Min.y + style.FramePadding.y},
                         ImGui::GetColorU32(ImGuiCol_Text), ImGuiDir_Down, 1.0f);
    }
  }
  ImGui::RenderFrameBorder(bb.Min, bb.Max, style.FrameRounding);
  if (preview && !(flags & ImGuiComboFlags_NoPreview)) {
    const std::string shown = combo_preview(preview, w, flags);
    ImGui::RenderTextClipped({bb.Min.x + style.FramePadding.x, bb.Min.y + style.FramePadding.y}, {value_x2, bb.Max.y},
                             shown.c_str(), shown.c_str() + shown.size(), nullptr);
  }
  if (label_size.x > 0)
    ImGui::RenderText({bb.Max.x + style.ItemInnerSpacing.x, bb.Min.y + style.FramePadding.y}, label);
  if (!open) return false;

  // The list: at least as wide as the box, at most so many entries high.
  g.NextWindowData.Flags = next_flags;
  const int items = (flags & ImGuiComboFlags_HeightSmall)     ? 4
                    : (flags & ImGuiComboFlags_HeightLarge)   ? 20
                    : (flags & ImGuiComboFlags_HeightLargest) ? -1
                                                              : 8;
  const float max_h = items < 0 ? FLT_MAX
                                : (g.FontSize + style.ItemSpacing.y) * static_cast<float>(items) - style.ItemSpacing.y +
                                      style.WindowPadding.y * 2;
  if (!(g.NextWindowData.Flags & ImGuiNextWindowDataFlags_HasSizeConstraint))
    ImGui::SetNextWindowSizeConstraints({w, 0}, {FLT_MAX, max_h});
  measure_when_appearing(name);
  const ImVec2 last = last_size(name);
  place_next_window({bb.Min, bb.Max}, {std::max(last.x, w), std::min(last.y, max_h)});
  push_background();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {style.FramePadding.x, style.WindowPadding.y});
  const ImGuiWindowFlags list_flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_Popup |
                                      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove;
  const bool shown = ImGui::Begin(name, nullptr, list_flags);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  if (!shown) {
    ImGui::EndPopup();
    return false;
  }
  note_frame(style.PopupRounding);
  return true;
}

float combo_entry_max_width() {
  const ImGuiStyle& style = ImGui::GetStyle();
  return std::max(
      popup_area().width() - 2 * (style.DisplaySafeAreaPadding.x + style.FramePadding.x) - style.ScrollbarSize, 1.0f);
}

ImVec2 combo_entry_size() {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  return {0, std::max(std::floor(ImGui::GetFontSize() + spacing) - spacing, 1.0f)};
}

void end_combo() {
  note_measured_size();
  ImGui::EndPopup();
}

bool popup_menu_shown() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const int frame = ImGui::GetFrameCount();
  for (const ImGuiWindow* w : g.Windows) {
    if (std::string_view(w->Name).starts_with(MENU_PREFIX) && w->LastFrameActive >= frame - 1) return true;
  }
  return false;
}

namespace {
struct UnseenFrame {
  const ImGuiContext* context = nullptr;
  int frame = -1;
};
UnseenFrame g_unseen;
}  // namespace

void note_laid_out_unseen() { g_unseen = {ImGui::GetCurrentContext(), ImGui::GetFrameCount()}; }

bool popup_needs_frame() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const int frame = ImGui::GetFrameCount();
  if (g_unseen.context == &g && g_unseen.frame == frame) return true;
  for (const ImGuiWindow* w : g.Windows) {
    const std::string_view name(w->Name);
    if ((name.starts_with(MENU_PREFIX) || name.starts_with("##Tooltip")) && w->LastFrameActive == frame && w->Hidden)
      return true;
  }
  return false;
}

namespace {

// A style value as the program set it, under what the code drawing at the moment pushed
// over it: a tooltip is a window of its own and looks alike wherever it is opened (the
// bottom bar draws its buttons with no window padding, and its tooltips had none).
ImVec2 base_style_vec(ImGuiStyleVar var, ImVec2 current) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (const ImGuiStyleMod& m : g.StyleVarStack)
    if (m.VarIdx == var) return {m.BackupFloat[0], m.BackupFloat[1]};
  return current;
}

// A tooltip that goes on from one frame to the next with other content (the pointer
// went to the next control, or the list moved under a still pointer) has the size of
// the content before, which the toolkit sizes it by: it would show cut off or with
// empty room. That frame it stays unseen, and the next one shows it at its size; once,
// so that content that changes size in every frame still shows.
void hide_while_resized() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->Hidden) return;
  const ImVec2 content{std::floor(std::max(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - w->DC.CursorStartPos.x),
                       std::floor(std::max(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y)};
  if (std::abs(content.x - w->ContentSizeIdeal.x) < 1 && std::abs(content.y - w->ContentSizeIdeal.y) < 1) return;
  const ImGuiID key = ImHashStr("##resized_frame");
  const int frame = ImGui::GetFrameCount();
  if (w->StateStorage.GetInt(key, -10) == frame - 1) return;
  w->StateStorage.SetInt(key, frame);
  w->Hidden = true;
  note_laid_out_unseen();
}

}  // namespace

bool begin_hover_popup(float max_width) {
  if (popup_menu_shown()) return false;
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, base_style_vec(ImGuiStyleVar_WindowPadding, style.WindowPadding));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, base_style_vec(ImGuiStyleVar_ItemSpacing, style.ItemSpacing));
  // The toolkit's tooltip window (the first one of a frame is named so); it hides
  // itself for the frame it reappears in and measures its content meanwhile.
  constexpr const char* TOOLTIP = "##Tooltip_00";
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const Rect pointer{mouse, {mouse.x + 1, mouse.y + POINTER_HEIGHT}};
  place_next_window(pointer, last_size(TOOLTIP));
  ImGui::SetNextWindowSizeConstraints({0, 0}, {std::max(max_width, 1.0f), FLT_MAX});
  push_background();
  ImGui::BeginTooltip();
  ImGui::PopStyleColor(2);
  // Seen only while the pointer rests: on its way to the next control the tip of one it
  // passes over would cover where it goes. Laid out unseen meanwhile, so that the frame
  // after the last move shows it at once, at its size.
  const ImVec2 moved = ImGui::GetIO().MouseDelta;
  if (moved.x != 0 || moved.y != 0) ImGui::GetCurrentWindow()->Hidden = true;
  // Hover text is body text, whatever size the control under the pointer is drawn at.
  ImGui::PushFont(ui_font(BODY_TEXT));
  note_frame(ImGui::GetStyle().PopupRounding);
  return true;
}

void end_hover_popup() {
  note_measured_size();
  hide_while_resized();
  ImGui::PopFont();
  ImGui::EndTooltip();
  ImGui::PopStyleVar(2);
}

}  // namespace vorrel
