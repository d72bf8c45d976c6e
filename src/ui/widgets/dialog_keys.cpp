/*
 * Routes Esc and Enter to one window, hands the keyboard to a requested text field, and runs the
 * yes-or-no question on top of both. Window ids noted by begin_fixed_window feed the search for
 * the window in front, and dialog_keys answers that window alone. A single focus request is shared
 * by the whole process: it is set ahead of drawing, taken by the first matching field, and dropped
 * when its window ends. The question keeps its measured height between frames, so its size follows
 * its text one frame late.
 */
#include "ui/widgets/dialog_keys.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/widgets/fixed_window.h"
#include "ui/widgets/text_field.h"

namespace vorrel {

namespace {

// The windows begun through begin_fixed_window, by their id (the same in every
// context: an id is the hash of the title).
std::vector<ImGuiID>& fixed_ids() {
  static std::vector<ImGuiID> ids;
  return ids;
}

// The one pending request; a `window` of 0 means there is none.
struct FocusRequest {
  ImGuiContext* ctx = nullptr;
  ImGuiID window = 0;
  std::string field;
  int64_t item = -1;
};

FocusRequest& focus_request() {
  static FocusRequest r;
  return r;
}

bool is_fixed(ImGuiID id) {
  const auto& ids = fixed_ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool multiline_field_active() {
  // ImGui keeps the state of the last edited field after it is left, so its id must match the
  // active item before its flags mean anything.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId &&
         (g.InputTextState.Flags & ImGuiInputTextFlags_Multiline) != 0;
}

// The `false` turns key repeat off: a held key counts once.
bool pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

}  // namespace

void note_fixed_window(ImGuiID id) {
  if (!is_fixed(id)) fixed_ids().push_back(id);
}

bool fixed_window_in_front() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // Compared by root, so a call from a child window inside a fixed window still counts as that
  // window.
  const ImGuiWindow* current = g.CurrentWindow ? g.CurrentWindow->RootWindow : nullptr;
  if (!current) return false;
  // ImGui lists windows from back to front, so the walk starts at the end.
  for (int i = g.Windows.Size - 1; i >= 0; --i) {
    const ImGuiWindow* w = g.Windows[i];
    // A window not yet begun in this frame has only WasActive set; without that test the answer
    // would depend on drawing order.
    if (w->RootWindow != w || !(w->Active || w->WasActive) || !is_fixed(w->ID)) continue;
    return w == current;
  }
  return false;
}

DialogKeys dialog_keys() {
  DialogKeys k;
  if (!fixed_window_in_front() || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return k;
  const bool typing = ImGui::GetIO().WantTextInput;
  k.escape = !typing && pressed(ImGuiKey_Escape);
  k.enter = !multiline_field_active() && (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter));
  return k;
}

void request_field_focus(std::string_view window_title, std::string_view field_id, int64_t item) {
  // The hash of the title is the id ImGui gives a top-level window, so the window need not exist
  // yet. A newer request replaces an older one.
  focus_request() = {ImGui::GetCurrentContext(), ImHashStr(window_title.data(), window_title.size()),
                     std::string(field_id), item};
}

bool take_field_focus(std::string_view field_id, int64_t item) {
  FocusRequest& r = focus_request();
  const ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (r.window == 0 || r.ctx != ctx || !ctx->CurrentWindow) return false;
  if (ctx->CurrentWindow->RootWindow->ID != r.window) return false;
  if (!r.field.empty() && r.field != field_id) return false;
  if (r.item >= 0 && r.item != item) return false;
  // Cleared at once, so a second matching field in the same frame gets nothing.
  r = {};
  return true;
}

void end_field_focus_frame() {
  FocusRequest& r = focus_request();
  const ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (r.ctx == ctx && ctx->CurrentWindow && ctx->CurrentWindow->RootWindow->ID == r.window) r = {};
}

DialogAnswer question_dialog(const Question& q) {
  DialogAnswer a = DialogAnswer::None;
  const ImVec2 vp = ImGui::GetMainViewport()->WorkSize;
  FixedWindowLayout layout{.title = std::string(q.window_title),
                           .size = {std::min(340.0f, vp.x - 32), 0},
                           .padding = {14, 10},
                           .focus = q.opening,
                           .stay_in_front = true};
  // Fetched before the window begins: the height is read and written in the storage of the window
  // current at the call.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID height_id = ImHashStr(q.window_title.data(), q.window_title.size()) ^ 0x51u;
  // 20 is the padding above and below: a content of 120 gives 140, if the main window has room.
  layout.size.y = fitted_height(storage->GetFloat(height_id, 0), 20, 110, vp.y - 32);
  if (begin_fixed_window(layout)) {
    // The key that brought the question up (Esc on a window with edits) is no answer.
    const DialogKeys keys = q.opening ? DialogKeys{} : dialog_keys();
    if (dialog_title_bar(q.title)) a = DialogAnswer::No;
    ImGui::Dummy({0, 6 - ImGui::GetStyle().ItemSpacing.y});
    ImGui::PushTextWrapPos(0);
    text_label(q.text, theme().text, true);
    ImGui::PopTextWrapPos();
    ImGui::Dummy({0, 10 - ImGui::GetStyle().ItemSpacing.y});
    // The second press of a double click is remembered until its release.
    ImGuiStorage* own = ImGui::GetStateStorage();
    const ImGuiID double_id = ImGui::GetID("question-double-press");
    const ImGuiIO& io = ImGui::GetIO();
    // Kept in storage because the release can come frames after the press; a press in the opening
    // frame is treated like a double click.
    if (io.MouseClicked[0]) own->SetBool(double_id, io.MouseDoubleClicked[0] || q.opening);
    const bool yes = q.danger ? danger_button(q.yes_label).clicked : text_button(q.yes_label).clicked;
    ImGui::SameLine();
    const bool no = text_button("取消").clicked;
    if (yes && !own->GetBool(double_id)) a = DialogAnswer::Yes;
    // Comes after the yes test, so No wins when both happen in one frame; Enter counts only when
    // nothing else has answered.
    if (no || keys.escape) a = DialogAnswer::No;
    if (keys.enter && a == DialogAnswer::None) a = q.yes_is_default ? DialogAnswer::Yes : DialogAnswer::No;
  }
  const FixedWindowFrame frame = end_fixed_window();
  if (frame.shown && frame.content_height > 0) storage->SetFloat(height_id, frame.content_height);
  return a;
}

}  // namespace vorrel
