/*
 * Decides which tasks fit a clip item, lists them as menu rows and runs that menu as a popup tied
 * to a button. task_popup opens the window, task_menu filters the tasks and sets a common width,
 * and task_menu_row paints each one; the choice travels back as the return value and closes the
 * menu. The open flag and frame numbers live in the current window's storage under ids derived
 * from the anchor, so the calls that toggle, query, close and draw one menu must be made in the
 * same window.
 */
#include "ui/widgets/task_menu.h"

#include <imgui_internal.h>

#include <algorithm>

#include "base/text.h"
#include "clip/capture.h"
#include "ui/widgets/popup_place.h"

namespace vorrel {

namespace {

std::string row_text(const AiTask& task, bool show_kind_label) {
  if (!show_kind_label) return task.name;
  return task.name + " [" + std::string(task_kind_label(task.kind)) + "]";
}

// Tries `match` on each line until one fits: "a.txt\r\nb.pdf" gives "a.txt", then "b.pdf". The
// "\r" of a line break is dropped because an ending such as ".pdf" would not match with it. Empty
// content is tried as one empty line.
bool any_line(const ClipItem& entry, bool (*match)(std::string_view)) {
  std::string_view rest = entry.content;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (match(line)) return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

bool is_pdf_line(std::string_view line) { return ends_with_ignore_ascii_case(line, ".pdf"); }
bool is_image_line(std::string_view line) { return is_image_path(line); }

// Seeded with the anchor's id, so each button has its own menu state.
ImGuiID popup_id(const Response& anchor) { return ImHashStr("popup", 0, anchor.id); }
// Beside the open flag: the frames the menu was opened and last drawn in.
constexpr ImGuiID OPENED_AT = 1, DRAWN_AT = 2;

}  // namespace

bool task_applies_to(const AiTask& task, const ClipItem& entry) {
  switch (task.kind) {
    case TaskKind::Text:
      return entry.kind == ItemKind::Text;
    case TaskKind::Image:
      // For copied files, one image among them is enough.
      return entry.kind == ItemKind::Image || (entry.kind == ItemKind::Files && any_line(entry, is_image_line));
    case TaskKind::Pdf:
      return entry.kind == ItemKind::Files && any_line(entry, is_pdf_line);
    case TaskKind::File:
      return entry.kind == ItemKind::Files;
  }
  return false;
}

std::string_view task_kind_label(TaskKind kind) {
  switch (kind) {
    case TaskKind::Text:
      return "文本";
    case TaskKind::Image:
      return "图片";
    case TaskKind::Pdf:
      return "PDF 文件";
    case TaskKind::File:
      return "任意文件";
  }
  return "";
}

Icon task_kind_icon(TaskKind kind) {
  switch (kind) {
    case TaskKind::Text:
      return Icon::Text;
    case TaskKind::Image:
      return Icon::Image;
    case TaskKind::Pdf:
      return Icon::Document;
    case TaskKind::File:
      return Icon::Folder;
  }
  return Icon::Text;
}

Icon executor_icon(Executor executor) {
  switch (executor) {
    case Executor::Claude:
      return Icon::ClaudeCode;
    case Executor::OpenCode:
      return Icon::OpenCode;
    case Executor::Api:
      return Icon::Agent;
  }
  return Icon::Agent;
}

std::optional<Color> task_color(TaskColor color, bool dark) {
  switch (color) {
    case TaskColor::Blue:
      return dark ? rgb(91, 155, 245) : rgb(43, 108, 212);
    case TaskColor::Green:
      return dark ? rgb(108, 199, 108) : rgb(46, 139, 62);
    case TaskColor::Orange:
      return dark ? rgb(230, 160, 60) : rgb(192, 122, 16);
    case TaskColor::Red:
      return dark ? rgb(224, 108, 117) : rgb(201, 58, 58);
    case TaskColor::Purple:
      return dark ? rgb(180, 142, 224) : rgb(138, 80, 200);
    case TaskColor::None:
      return std::nullopt;
  }
  return std::nullopt;
}

Response task_menu_row(const AiTask& task, float icon_size, float width, bool is_rule_task, bool show_kind_label) {
  const ThemeColors& th = theme();
  const std::string text = row_text(task, show_kind_label);
  const float height = std::max(icon_size + 8, 24.0f);
  Rect rect = allocate_rect({width, height});
  Response r = sense_rect(rect, ImGui::GetID(task.name.data(), task.name.data() + task.name.size()), task.name);
  // The rule task's tint is premultiplied: composed over the menu's fill, its alpha
  // applies once.
  Color bg = r.hovered      ? th.hovered_fill
             : is_rule_task ? color_over(scale_color(th.hyperlink, 34 / 255.0f), th.extreme_bg)
                            : th.extreme_bg;
  // A task's own colour wins over the hover and rule colours, which apply only when task_color
  // gives none.
  Color fg = task_color(task.color, th.dark)
                 .value_or(r.hovered      ? th.hovered_fg
                           : is_rule_task ? th.hyperlink
                                          : th.text);
  Painter p = Painter::current();
  if (r.hovered || is_rule_task) p.rect_filled(rect, bg, 4);
  const float cy = rect.center().y;
  const float ix = rect.min.x + 8;
  paint_icon(p, {{ix, cy - icon_size / 2}, {ix + icon_size, cy + icon_size / 2}}, executor_icon(task.executor), fg, bg);
  const float tx = rect.min.x + 8 + icon_size + 6;
  // A name longer than the row ends in "…" before the rule mark and the row's edge.
  const float room = rect.max.x - 8 - (is_rule_task ? 6 + 16 : 0) - tx;
  // With a 20-point icon the text starts 34 points in, so a row 200 wide leaves it 158 points, or
  // 136 with the rule mark. A very narrow row is held at 0 rather than going negative.
  const std::string shown = fit_text(TASK_MENU_TEXT, text, std::max(room, 0.0f));
  ImVec2 ts = text_size(TASK_MENU_TEXT, shown);
  p.text({tx, cy - ts.y / 2}, TASK_MENU_TEXT, fg, shown);
  if (is_rule_task) {
    // The mark follows the text as shown; the 22 points kept free above let it end at least 8
    // points before the row's edge.
    const float rx = tx + ts.x + 6;
    paint_icon(p, {{rx, cy - 8}, {rx + 16, cy + 8}}, Icon::Rule, th.hyperlink, bg);
  }
  return r;
}

TaskMenuChoice task_menu(const std::vector<AiTask>& tasks, const std::optional<ClipItem>& target, bool show_new) {
  const ThemeColors& th = theme();
  if (!target) {
    text_label("剪贴板为空或内容不支持", th.text);
    return {};
  }
  std::vector<const AiTask*> shown;
  float width = 0;
  for (const auto& t : tasks) {
    if (!t.enabled || !task_applies_to(t, *target)) continue;
    shown.push_back(&t);
    // The row spends 34 points before the text and 8 after it, so 44 leaves 2 to spare and the
    // widest name is not cut. A larger icon or padding in the row needs a larger number here.
    width = std::max(width, text_size(TASK_MENU_TEXT, row_text(t, true)).x + 44);
  }
  if (show_new) width = std::max(width, text_size(TASK_MENU_TEXT, "＋ 新任务").x + 20);

  TaskMenuChoice choice;
  for (const AiTask* t : shown) {
    if (task_menu_row(*t, 20, width, false, true).clicked) choice = task_menu_choice::Run{*t};
  }
  // The note that no task applies is shown only without this row.
  if (show_new) {
    ImGui::Separator();
    Rect rect = allocate_rect({width, 28});
    Response r = sense_rect(rect, ImGui::GetID("new_task"), "new_task");
    Painter p = Painter::current();
    if (r.hovered) p.rect_filled(rect, th.hovered_fill, 4);
    const std::string_view label = "＋ 新任务";
    ImVec2 ts = text_size(TASK_MENU_TEXT, label);
    p.text({rect.center().x - ts.x / 2, rect.center().y - ts.y / 2}, TASK_MENU_TEXT,
           r.hovered ? th.hovered_fg : th.text, label);
    if (r.clicked) choice = task_menu_choice::NewTask{};
  } else if (shown.empty()) {
    text_label("（无适用任务）", th.text);
  }
  return choice;
}

bool task_popup_open(const Response& anchor) { return ImGui::GetStateStorage()->GetBool(popup_id(anchor), false); }

void toggle_task_popup(const Response& anchor) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID id = popup_id(anchor);
  const bool open = !task_popup_open(anchor);
  storage->SetBool(id, open);
  // Toggle before task_popup runs in the same frame: only the opening frame is excused from the
  // check on the last drawn frame, so a menu opened after that call would be closed in the next
  // one.
  if (open) storage->SetInt(id + OPENED_AT, ImGui::GetFrameCount());
}

void close_task_popup(const Response& anchor) { ImGui::GetStateStorage()->SetBool(popup_id(anchor), false); }

TaskMenuChoice item_task_popup(const std::vector<AiTask>& tasks, const Response& anchor, const ClipItem& target) {
  // Tested here as well because passing `target` on copies the item into an optional, which a
  // closed menu need not pay for.
  if (!task_popup_open(anchor)) return {};
  return task_popup(tasks, anchor, target, true);
}

TaskMenuChoice task_popup(const std::vector<AiTask>& tasks, const Response& anchor,
                          const std::optional<ClipItem>& target, bool show_new) {
  if (!task_popup_open(anchor)) return {};
  // Taken before begin_popup_window makes the popup's window current; afterwards this would be a
  // different storage.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID id = popup_id(anchor);
  const int frame = ImGui::GetFrameCount();
  // A menu that was not drawn in the last frame was left open while the window was
  // hidden, showed the quick popup or scrolled its button away: it is closed, as a
  // desktop closes its menus, rather than found open (and closed by the click meant
  // to open it) later.
  if (storage->GetInt(id + OPENED_AT, frame) != frame && storage->GetInt(id + DRAWN_AT, -1) < frame - 1) {
    // Last drawn in frame 120, a menu goes on in 121 but is closed here in 122, as 120 < 121.
    storage->SetBool(id, false);
    return {};
  }
  storage->SetInt(id + DRAWN_AT, frame);
  char name[32];
  std::snprintf(name, sizeof name, "task_menu_%08x", id);
  TaskMenuChoice choice;
  bool inside = false;
  if (begin_popup_window(name, anchor.rect, {8, 8}, 8)) {
    choice = task_menu(tasks, target, show_new);
    // Asked while the popup's window is current. Without the flag, a row held down as the active
    // item would make the window count as not hovered, and the press would close the menu before
    // the click completes.
    inside = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  }
  end_popup_window();
  // A click anywhere but the menu and its button closes it, as a menu does.
  const bool click_elsewhere =
      (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right)) && !inside &&
      !anchor.rect.contains(ImGui::GetIO().MousePos);
  // A press on the button leaves the flag alone: cleared here, it would be set again by a
  // toggle_task_popup call for the same click.
  if (click_elsewhere || !std::holds_alternative<std::monostate>(choice)) storage->SetBool(id, false);
  return choice;
}

}  // namespace vorrel
