/*
 * Draws the detail panel beside the history list: a row of tabs, then the captured clip, the
 * conversation or the artifacts of the chosen entry. draw_detail_panel looks the entry up by
 * `detail_item` in each frame and passes it to the chosen tab's code. `chat_item` names the open
 * conversation: open_detail loads its lines and sets it, close_detail clears it and lets the
 * session go unless a turn is running. Leaving the conversation tab, or finding its entry gone
 * there, closes the conversation.
 */
#include "app/views/history/detail_panel.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/runs/dispatch.h"
#include "app/state/app_state.h"
#include "app/views/history/artifacts.h"
#include "app/views/history/history.h"
#include "base/text.h"
#include "clip/clipboard.h"
#include "config/paths.h"
#include "ui/render/textures.h"
#include "ui/widgets/util.h"

namespace vorrel {

namespace fs = std::filesystem;

namespace {

constexpr Color PERMISSION_ORANGE = IM_COL32(230, 160, 60, 255);
constexpr float NAME_TEXT = 13.0f;
constexpr float PATH_TEXT = 12.0f;

Color separator_color() { return ImGui::GetColorU32(ImGuiCol_Separator); }

// There is no default label, so a compiler can warn about a kind added later; until it is handled,
// such a kind gets the text icon. kind_name follows the same pattern.
Icon kind_icon(ItemKind k) {
  switch (k) {
    case ItemKind::Image:
      return Icon::Image;
    case ItemKind::Files:
      return Icon::Folder;
    case ItemKind::Text:
      break;
  }
  return Icon::Text;
}

const char* kind_name(ItemKind k) {
  switch (k) {
    case ItemKind::Image:
      return "图像";
    case ItemKind::Files:
      return "文件";
    case ItemKind::Text:
      break;
  }
  return "文本";
}

// A path that ends in a separator has no file name, as with "C:/work/"; the whole path is shown
// then.
std::string file_name_of(const std::string& path) {
  std::string name = utf8_lossy(fs::path(path).filename().string());
  return name.empty() ? utf8_lossy(path) : name;
}

// The status follows links, so a link whose target is gone counts as unreadable. Errors end as
// false, not as an exception.
bool metadata_readable(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

// The former capture when an AI result replaced the content, else the entry itself;
// the entry's id and pin stay.
ClipItem shown_clip(const ClipItem& entry) {
  if (!entry.orig) return entry;
  // Works on a copy, so the held entry keeps its AI result as content while the clipboard tab
  // shows the former capture.
  ClipItem c = entry;
  c.kind = entry.orig->kind;
  c.content = entry.orig->content;
  c.image_path = entry.orig->image_path;
  return c;
}

void no_detail_hint(bool entry_chosen) { centered_hint(entry_chosen ? "条目已删除" : "点击历史卡片上的 > 查看详情"); }

// Returns true when the pinned badge was clicked.
bool detail_entry_header(const ClipItem& shown, const ClipItem& entry, const std::optional<std::string>& figure) {
  const ThemeColors& th = theme();
  const float h = 22;
  Rect row = allocate_rect({ImGui::GetContentRegionAvail().x, h});
  Painter p = Painter::current();
  const float cy = row.center().y;
  float x = row.min.x;
  paint_icon(p, {{x, cy - 8}, {x + 16, cy + 8}}, kind_icon(shown.kind), th.weak_text, th.panel_fill);
  x += 16 + 6;
  // Draws a piece at x, centred on the row, and moves x past it by its width and 8. The order of
  // the calls is thus the order on the row, and the badge advances x in the same way by hand.
  auto put = [&](std::string_view t, float size, Color c) {
    ImVec2 ts = text_size(size, t);
    p.text({x, cy - ts.y / 2}, size, c, t);
    x += ts.x + 8;
  };
  put(kind_name(shown.kind), BODY_TEXT, th.text);
  // The time comes from the entry, while kind and figure describe the shown clip, which may be the
  // former capture.
  put(format_item_time(entry), SMALL_TEXT, th.weak_text);
  bool pin_clicked = false;
  if (entry.pinned) {
    ImVec2 bs = text_size(SMALL_TEXT, "已置顶");
    Rect badge{{x, cy - bs.y / 2}, {x + bs.x, cy + bs.y / 2}};
    pin_clicked = pinned_badge(badge, entry.id, th.hyperlink, DANGER_RED);
    x += bs.x + 8;
  }
  if (figure) put(*figure, SMALL_TEXT, th.weak_text);
  return pin_clicked;
}

// The filter lives in the history state, where detail_content reads it later in the same frame, so
// typing narrows the list at once.
void file_search_box(AppState& app) {
  const ThemeColors& th = theme();
  Painter p = Painter::current();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float field_h = ImGui::GetFrameHeight();
  paint_icon(p, {{at.x, at.y + field_h / 2 - 8}, {at.x + 16, at.y + field_h / 2 + 8}}, Icon::Search, th.weak_text,
             th.panel_fill);
  ImGui::SetCursorScreenPos({at.x + 16 + 4, at.y});
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, th.text_field_bg);
  observe_text(app.history.file_filter);
  ImGui::InputTextWithHint("##detail-file-search", "搜索文件…", &app.history.file_filter);
  // The clear button is drawn over the field's right end and could not take the pointer without
  // this.
  ImGui::SetItemAllowOverlap();
  ImGui::PopStyleColor();
  // Must be asked before another item is submitted, since it refers to the last one; the same
  // holds for the rectangle below.
  app.file_filter_focused = ImGui::IsItemActive();
  const Rect field{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  Painter::note_hit(field, "detail-file-search", 0);
  search_clear_button("detail-file-search", field, app.history.file_filter);
}

// `filter` must already be in lower case, as just the path is lowered here: "rep" finds
// "C:/Docs/Report.txt", but "Rep" would find nothing. Lowering covers ASCII letters, so other
// scripts must match exactly. An empty filter lists the whole clip.
void file_search_results(AppState& app, const ClipItem& shown, const std::string& filter) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
  bool any = false;
  for (const std::string& path : split_lines(shown.content)) {
    if (!filter.empty() && to_lower_ascii(path).find(filter) == std::string::npos) continue;
    file_row(app, path);
    any = true;
  }
  ImGui::PopStyleVar();
  if (!any) text_label("没有匹配的文件", theme().weak_text);
}

void detail_image(AppState& app, const ClipItem& shown) {
  const ThemeColors& th = theme();
  if (!shown.image_path || !metadata_readable(*shown.image_path)) {
    text_label("图片文件不存在", th.weak_text);
    return;
  }
  std::optional<Texture> tex;
  // Without a texture store `tex` stays empty, which ends in the same hint as a failed load.
  if (app.panel.preview_textures) tex = app.panel.preview_textures->texture(*shown.image_path);
  // The test for width 0 also guards the division that scales the height.
  if (!tex || tex->width == 0) {
    text_label("图片加载失败", th.weak_text);
    return;
  }
  const float avail = ImGui::GetContentRegionAvail().x;
  // Shrinks to the panel but enlarges no further than a width of 60. With 400 available, 1600 ×
  // 900 becomes 400 × 225, and 40 × 20 becomes 60 × 30.
  const float w = std::max(std::min(avail, static_cast<float>(tex->width)), 60.0f);
  const float h = static_cast<float>(tex->height) * w / static_cast<float>(tex->width);
  Rect r = allocate_rect({w, h});
  Painter::current().image(tex->id, r);
}

// Image and file clips are drawn afresh from the paths they hold, while a text goes through a view
// kept per entry in `content_texts`.
void detail_content(AppState& app, DetailViewState& view, const ClipItem& shown) {
  switch (shown.kind) {
    case ItemKind::Text:
      // Only the pieces in view are laid out; a text of megabytes stays fast.
      view.content_texts[app.history.detail_item.value_or(shown.id)].draw(shown.content, theme().text);
      break;
    case ItemKind::Image:
      detail_image(app, shown);
      break;
    case ItemKind::Files:
      // Trims and lowers the filter as file_search_results expects; the text in the box stays as
      // typed.
      file_search_results(app, shown, to_lower_ascii(std::string(trim_unicode(app.history.file_filter))));
      break;
  }
}

// Without a clipboard nothing happens, not even a toast. A failed write shows its error and
// records no hash.
void copy_text_artifact(AppState& app, const std::string& text) {
  if (!app.platform.clipboard) return;
  auto hash = write_clipboard(*app.platform.clipboard, ItemKind::Text, text, std::nullopt);
  if (!hash) {
    set_toast(app, "写入剪贴板失败: " + hash.error().full_text());
    return;
  }
  // Only what was really written is recorded, so the hash is taken from the successful result.
  push_self_copied_hash(*app.shared, std::move(*hash));
  set_toast_text(app, "已复制到剪贴板");
}

}  // namespace

// Gives characters for a text, pixels for an image and counts for files; an image without a path
// or readable PNG size has no figure. draw_detail_panel takes the text case from its kept view
// instead, to spare the count in each frame.
std::optional<std::string> detail_size_figure(const ClipItem& shown) {
  switch (shown.kind) {
    case ItemKind::Text:
      return std::to_string(char_count(shown.content)) + " 字";
    case ItemKind::Image: {
      if (!shown.image_path) return std::nullopt;
      auto d = png_dimensions(*shown.image_path);
      if (!d) return std::nullopt;
      return std::to_string(d->width) + " × " + std::to_string(d->height);
    }
    case ItemKind::Files: {
      int64_t files = 0, dirs = 0;
      for (const std::string& line : split_lines(shown.content)) {
        std::error_code ec;
        // A line that is no directory counts as a file, including a path that is missing or cannot
        // be read. Three files and two folders give "3 个文件 · 2 个目录", and a count of 0 folders is
        // left out.
        if (fs::is_directory(line, ec))
          ++dirs;
        else
          ++files;
      }
      if (dirs == 0) return std::to_string(files) + " 个文件";
      if (files == 0) return std::to_string(dirs) + " 个目录";
      return std::to_string(files) + " 个文件 · " + std::to_string(dirs) + " 个目录";
    }
  }
  return std::nullopt;
}

// Draws one path as a row of two text lines, with buttons while the pointer is over it. The height
// is both lines plus 12 above and 12 below. The row is used for clip files and for artifacts
// alike, so it relies on nothing but the path.
void file_row(AppState& app, const std::string& path) {
  const ThemeColors& th = theme();
  const float name_h = text_size(NAME_TEXT, "A").y, path_h = text_size(PATH_TEXT, "A").y;
  const float width = ImGui::GetContentRegionAvail().x;
  Rect row = allocate_rect({width, name_h + path_h + 24});
  // The path on the id stack keeps the equally named buttons of different rows apart.
  ImGui::PushID(path.c_str());
  // Not an item of its own, so that the row's buttons can take the pointer.
  const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                       ImGui::IsMouseHoveringRect(row.min, row.max);
  Painter p = Painter::current();
  Painter::note_hit(row, "file-row", 0);
  p.line({row.min.x, row.max.y - 0.5f}, {row.max.x, row.max.y - 0.5f}, separator_color(), 1);
  // The hovered row gives up 104 for its buttons: at a width of 500 the text gets 476, and 372
  // under the pointer, so a long name is cut shorter on hover.
  const float col_w = std::max(width - 24 - (hovered ? 104 : 0), 0.0f);
  const std::string name = fit_text(NAME_TEXT, file_name_of(path), col_w);
  const std::string full = fit_text(PATH_TEXT, utf8_lossy(path), col_w);
  const float top = row.min.y + 12;
  p.text({row.min.x + 12, top}, NAME_TEXT, th.text, name);
  p.text({row.min.x + 12, top + name_h}, PATH_TEXT, th.weak_text, full);
  if (hovered) {
    // The buttons are set over the row that was already allocated. Without putting the cursor back
    // the next row would start at the buttons' height.
    const ImVec2 saved = ImGui::GetCursorScreenPos();
    // Asked only for the hovered row, so a long list costs no disk query per row in each frame.
    if (!metadata_readable(path)) {
      ImVec2 ts = text_size(SMALL_TEXT, "不存在");
      p.text({row.max.x - 12 - ts.x, row.center().y - ts.y / 2}, SMALL_TEXT, th.weak_text, "不存在");
    } else {
      const float bw_open = text_size(SMALL_TEXT + 1.5f, "打开").x + 12,
                  bw_dir = text_size(SMALL_TEXT + 1.5f, "文件夹").x + 12;
      const float bh = text_size(SMALL_TEXT + 1.5f, "A").y + 6;
      // Counted from the right: the margin of 12, the folder button, a gap of 4, then the open
      // button.
      float x = row.max.x - 12 - bw_dir - 4 - bw_open;
      ImGui::SetCursorScreenPos({x, row.center().y - bh / 2});
      if (small_button("file-open", "打开", "用系统默认程序打开").clicked && app.platform.shell)
        reveal_in_explorer(*app.platform.shell, path, false);
      ImGui::SetCursorScreenPos({x + bw_open + 4, row.center().y - bh / 2});
      if (small_button("file-reveal", "文件夹", "在资源管理器中定位").clicked && app.platform.shell)
        reveal_in_explorer(*app.platform.shell, path, true);
    }
    ImGui::SetCursorScreenPos(saved);
  }
  ImGui::PopID();
}

// Returns the tab to show and leaves the state to the caller, who must close the conversation
// before storing a new tab. `close` is set on a click and otherwise left as it was.
int detail_tabs(int tab, bool permission_pending, bool& close) {
  const ThemeColors& th = theme();
  const float h = 26;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float right = origin.x + ImGui::GetContentRegionAvail().x;
  Painter p = Painter::current();
  int chosen = tab;
  float x = origin.x;
  static constexpr const char* NAMES[3] = {"剪贴板", "对话", "产物"};
  for (int i = 0; i < 3; ++i) {
    // The dot widens the label, and since each tab starts where the one before ended, the tab
    // after it moves right.
    const std::string label = (i == 1 && permission_pending) ? "对话 ●" : NAMES[i];
    ImVec2 ts = text_size(BODY_TEXT, label);
    Rect r{{x, origin.y}, {x + ts.x + 16, origin.y + h}};
    const std::string salt = "detail-tab-" + std::to_string(i);
    Response resp = sense_rect(r, widget_id(salt), salt);
    if (i == tab || resp.hovered) p.rect_filled(r, i == tab ? th.button_fill : th.hovered_fill, 4);
    // A waiting permission wins over the selected colour, so it stays visible on the open tab as
    // well.
    Color fg = (i == 1 && permission_pending) ? PERMISSION_ORANGE : i == tab ? th.strong_text : th.text;
    p.text({r.min.x + 8, r.center().y - ts.y / 2}, BODY_TEXT, fg, label);
    if (resp.clicked) chosen = i;
    x = r.max.x + 4;
  }
  ImGui::SetCursorScreenPos({right - 30, origin.y});
  if (toggle_icon_button("detail-collapse", 0, Icon::SidePanel, 30, h, "收起详情面板", std::nullopt, th.panel_fill)
          .clicked)
    close = true;
  // The tabs and the button were placed by screen position; this claims their row, so that what
  // follows starts below it.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({std::max(right - origin.x, 0.0f), h});
  return chosen;
}

namespace {

// A conversation not yet stored starts with the model's answer the entry holds: its
// result, or its content when the result took the place of what was copied. What was
// copied is no line of the model's: an entry without an answer starts empty.
std::vector<ChatLine> seed_lines(const ClipItem& entry) {
  // The result goes first because an entry can have both a result and a former capture; the
  // replaced content is used when there is no result.
  if (entry.ai_result) return {ChatLine::Assistant{*entry.ai_result}};
  if (entry.orig) return {ChatLine::Assistant{entry.content}};
  return {};
}

}  // namespace

// Makes the entry's conversation the open one. It returns at once when that is already so, which
// lets the panel call it in each frame without losing the reply draft. Another open conversation
// is closed first, since there is a single `chat_item` and a single draft for them.
void open_detail(AppState& app, const ClipItem& entry) {
  if (app.history.chat_item == entry.id) return;
  close_detail(app);
  EntryState& state = app.entries[entry.id];
  auto& lines = state.chat_lines;
  // Lines in memory win over the stored transcript, as a run may have added to them since. Missing
  // or empty ones are read from the store, and an absent or empty transcript falls back to the
  // seed.
  if (!lines || lines->empty()) {
    std::optional<std::filesystem::path> kept;
    if (auto loaded = load_transcript(entry.id, &kept); loaded && !loaded->empty())
      lines = std::move(*loaded);
    else
      lines = seed_lines(entry);
    // `kept` is looked at apart from the load's result, so the toast appears whether the lines
    // were loaded or seeded.
    if (kept) set_toast(app, transcript_set_aside_text(*kept));
  }
  app.history.chat_item = entry.id;
  app.panel.chat_reply.clear();
}

// The view's state is cleared before the busy test, so the conversation counts as closed even when
// its session goes on. The id is copied beforehand because the reset empties the field it came
// from. Without an open conversation the call does nothing.
void close_detail(AppState& app) {
  const std::optional<int64_t> open = app.history.chat_item;
  if (!open) return;
  const int64_t id = *open;
  EntryState& state = app.entries[id];
  app.history.chat_item.reset();
  app.panel.chat_reply.clear();
  if (state.chat_busy) return;  // a turn in flight keeps its session
  // A set hook takes over the release in full; the direct drop is the fallback, and the two do not
  // both run.
  if (app.panel.hooks.release_session)
    app.panel.hooks.release_session(id);
  else
    drop_live_session(app, id);
}

void draw_detail_panel(AppState& app, DetailViewState& view, bool& close) {
  const ThemeColors& th = theme();
  {
    // The border between the list and the panel.
    const ImVec2 wp = ImGui::GetWindowPos();
    const float x = wp.x + 0.5f;
    // It lies in the panel's margin, outside the content's clip rectangle.
    ImGui::PushClipRect(wp, {wp.x + ImGui::GetWindowWidth(), wp.y + ImGui::GetWindowHeight()}, false);
    Painter::current().line({x, wp.y}, {x, wp.y + ImGui::GetWindowHeight()}, separator_color(), 1);
    ImGui::PopClipRect();
  }
  // The flag is looked up for the chosen entry, so a permission waiting on another entry does not
  // colour this tab.
  const bool pending = app.history.detail_item &&
                       entry_flag(app.entries, *app.history.detail_item, &EntryState::pending_permission_item);
  const int tab = detail_tabs(app.history.detail_tab, pending, close);
  if (tab != app.history.detail_tab) {
    // Done before the new tab is stored, and just when tab 1 is the one being left. Opening needs
    // no counterpart here, as the conversation's own branch sees to it.
    if (app.history.detail_tab == 1) close_detail(app);
    app.history.detail_tab = tab;
  }
  ImGui::Separator();

  // Held by value, so it stays usable when reload_history replaces the list further down. It stays
  // empty both without a choice and when the chosen entry is gone.
  std::optional<ClipItem> entry;
  if (app.history.detail_item) {
    entry = find_entry(app.history, *app.shared, *app.history.detail_item);
  }

  if (app.history.detail_tab == 1) {
    if (entry) {
      // The hook draws the conversation in place of the plain fallback below and is then also in
      // charge of opening it; open_detail is not called on this path.
      if (app.panel.hooks.draw_item_chat) {
        app.panel.hooks.draw_item_chat(*entry);
      } else {
        // Must come before the lines are read, since it loads or seeds them in the first frame.
        open_detail(app, *entry);
        ImGui::BeginChild("chat_scroll");
        // The loop runs over a copy, and missing lines become an empty list. Only the model's and
        // the user's lines are drawn here; other kinds are passed over.
        for (const ChatLine& line : app.entries[entry->id].chat_lines.value_or(std::vector<ChatLine>{})) {
          if (const auto* a = std::get_if<ChatLine::Assistant>(&line.v))
            plain_text_view("chat", entry->id, a->text, false);
          if (const auto* u = std::get_if<ChatLine::User>(&line.v)) text_label(u->text, th.hyperlink, true);
        }
        ImGui::EndChild();
      }
    } else {
      // An entry that vanished while its conversation was open would otherwise leave `chat_item`
      // and the draft behind. The hint tells a deleted entry from no choice by whether an id is
      // still set.
      close_detail(app);
      ImGui::Dummy({0, 40});
      no_detail_hint(app.history.detail_item.has_value());
    }
    return;
  }
  if (!entry) {
    ImGui::Dummy({0, 40});
    no_detail_hint(app.history.detail_item.has_value());
    return;
  }

  if (app.history.detail_tab == 0) {
    // The tab shows what was copied, not the AI result that may have taken its place; the header
    // still gets the entry itself for its pin, id and time.
    const ClipItem shown = shown_clip(*entry);
    // A text's characters are counted once per text, not in every frame.
    const std::optional<std::string> figure =
        shown.kind == ItemKind::Text
            ? std::optional<std::string>(std::to_string(view.content_texts[entry->id].chars(shown.content)) + " 字")
            : detail_size_figure(shown);
    if (detail_entry_header(shown, *entry, figure)) {
      {
        // The lock lasts to the end of this inner block, so the reload after it runs without
        // holding the store.
        auto db = app.shared->db.lock();
        // A failed pin changes nothing the list shows; callers of the store ignore it.
        (void)db->toggle_pin(entry->id);
      }
      // Brings the new pin and its order into the list. This frame goes on with the copies taken
      // above.
      reload_history(app.history, *app.shared, max_items_value(app.saved_config.max_items));
    }
    ImGui::Dummy({0, 4});
    if (shown.kind == ItemKind::Files) {
      file_search_box(app);
      ImGui::Dummy({0, 4});
    }
    ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
    ImGui::BeginChild("clipboard_scroll");
    detail_content(app, view, shown);
    ImGui::EndChild();
    ImGui::PopStyleColor();
    return;
  }

  // 产物.
  std::optional<std::string> text;
  // The AI result is the text artifact; failing that, the content counts when it replaced a
  // capture and is text. A plain clip has neither, so its own text is not offered as a product of
  // a run.
  if (entry->ai_result)
    text = entry->ai_result;
  else if (entry->orig && entry->kind == ItemKind::Text)
    text = entry->content;
  const fs::path workspace = workspace_dir(entry->id);
  // Computed on the entry's first visit to this tab and then taken from its cache, so the folder
  // is not walked in each frame.
  const std::vector<std::string> files = item_artifact_files(app, *entry);
  bool copy = false;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  ImGui::BeginChild("artifacts_scroll");
  detail_artifacts(app, view, text, *entry, copy, files, workspace);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // Acted on after the child window and the style are closed, with the very text that was drawn.
  if (copy && text) copy_text_artifact(app, *text);
}

}  // namespace vorrel
