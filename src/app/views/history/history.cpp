/*
 * Draws the history list as fixed-height cards inside a scrolling child window and carries out
 * what the user clicks on them. history_central_panel takes the pending scroll request and passes
 * it to history_list, which applies it, has the rows in view loaded and hands a copy of each to
 * history_row. That function draws one card and only notes clicks in a CardActions; run_actions
 * then performs them through the HistoryServices hooks, the store and the HistoryView. The view
 * carries state between frames and cards: the open detail entry, the selected ids and the card
 * whose button strip is open.
 */
#include "app/views/history/history.h"

#include <imgui_internal.h>

#include <cmath>

#include "base/text.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/util.h"

namespace vorrel {

namespace {

constexpr float BAND_INSET = 9;  // the button band: 48 high inside the 66-point card
constexpr float BUTTON_W = 34;
constexpr float AI_BUTTON_W = 42;
constexpr float BAND_H = CARD_HEIGHT - 2 * BAND_INSET;
constexpr Color ORANGE = IM_COL32(230, 160, 60, 255);

// An empty hook is skipped without a word, so a service that was not set makes its action do
// nothing instead of throwing std::bad_function_call.
template <class F>
void call(const std::function<F>& f, auto&&... args) {
  if (f) f(std::forward<decltype(args)>(args)...);
}

// Plain geometry: it knows nothing of windows lying over the rectangle, so the callers pair it
// with ImGui::IsWindowHovered.
bool mouse_in(Rect r) { return r.contains(ImGui::GetIO().MousePos); }

// What a card asks for this frame; carried out after the card is drawn.
struct CardActions {
  // Three states: empty asks for nothing, false puts the entry on the clipboard, true also pastes
  // it.
  std::optional<bool> copy;  // paste flag
  bool paste_orig = false;
  bool paste_result = false;
  bool paste_files = false;
  bool web_search = false;
  bool open_link = false;
  bool paste_image_file = false;
  std::optional<AiTask> run;
  bool new_task = false;
  bool answer_question = false;
  bool detail = false;
  bool pin = false;
  // The state the entry should get, not a toggle: true adds its id to the selection, false removes
  // it.
  std::optional<bool> select;
};

// The common way out for the copy and paste actions. What copy_to_clipboard returns goes to the
// toast hook. An unset hide_window is replaced by a function that does nothing, so the callee gets
// something it can call.
void paste_text_entry(HistoryServices& svc, ItemKind kind, const std::string& content,
                      const std::optional<std::string>& image_path, bool paste) {
  call(svc.set_toast, copy_to_clipboard(
                          svc.shared, svc.clipboard, svc.input, kind, content, image_path, paste,
                          svc.hide_window ? svc.hide_window : [] {}));
}

// The tests are independent, so several actions of one frame run in the order written. `entry` is
// the row as shown; `target` goes to the task hooks and differs from it when the row replaces an
// original. `entry` must not refer into the view's rows, because pinning reloads them and the
// selection step still reads entry.id afterwards.
void run_actions(HistoryView& view, HistoryServices& svc, const ClipItem& entry, const ClipItem& target,
                 const std::optional<std::string>& image_file, const std::vector<std::string>& files, bool is_detail,
                 CardActions& a) {
  if (a.copy) paste_text_entry(svc, entry.kind, entry.content, entry.image_path, *a.copy);
  if (a.paste_orig && entry.orig)
    paste_text_entry(svc, entry.orig->kind, entry.orig->content, entry.orig->image_path, true);
  if (a.paste_result && entry.ai_result) paste_text_entry(svc, ItemKind::Text, *entry.ai_result, std::nullopt, true);
  if (a.paste_files) paste_text_entry(svc, ItemKind::Files, join(files, "\n"), std::nullopt, true);
  if (a.web_search) {
    if (auto url = web_search_url(svc.saved_config.search_url, entry.content)) open_url(svc.shell, *url);
  }
  if (a.open_link) {
    if (auto url = as_single_url(entry)) open_url(svc.shell, *url);
  }
  // Goes out as ItemKind::Files with the path as content, so the picture is pasted as a file,
  // whereas the entry's own paste keeps its kind.
  if (a.paste_image_file && image_file) paste_text_entry(svc, ItemKind::Files, *image_file, std::nullopt, true);
  if (a.run) call(svc.run_task, *a.run, target);
  if (a.new_task) call(svc.open_new_task, target);
  // Goes straight to tab 1, where the conversation is. The resize hook is called only if the panel
  // was shut, since an open panel already has its room.
  if (a.answer_question) {
    call(svc.open_detail, entry);
    view.detail_item = entry.id;
    view.detail_tab = 1;
    if (!view.detail_open) {
      view.detail_open = true;
      call(svc.resize_for_detail_panel);
    }
  }
  // Three cases. On the entry being shown, the button shuts the panel. On another entry with the
  // panel open, the old conversation is closed and the panel changes entry, keeping its tab and
  // size. With the panel shut, it opens on tab 0 and the window is resized; a conversation tab
  // left from before is closed first.
  if (a.detail) {
    if (is_detail) {
      view.detail_open = false;
      call(svc.close_detail);
      call(svc.resize_for_detail_panel);
    } else {
      if (view.detail_item != entry.id) {
        call(svc.close_detail);
        view.detail_item = entry.id;
        view.file_filter.clear();
      }
      if (!view.detail_open) {
        if (view.detail_tab != 0) {
          if (view.detail_tab == 1) call(svc.close_detail);
          view.detail_tab = 0;
        }
        view.detail_open = true;
        call(svc.resize_for_detail_panel);
      }
    }
  }
  if (a.pin) {
    {
      // The inner block ends the hold on the store before reload_history is called with the same
      // shared state.
      auto db = svc.shared.db.lock();
      // A failed pin changes nothing the list shows; callers of the store ignore it.
      (void)db->toggle_pin(entry.id);
    }
    reload_history(view, svc.shared, svc.shared.max_items.load());
  }
  if (a.select) {
    if (*a.select)
      view.selected_ids.insert(entry.id);
    else
      view.selected_ids.erase(entry.id);
  }
}

// A left-to-right run of fixed-size buttons starting at `origin`.
struct Row {
  // Call begin() once, then next() before each item. The first next() must not call SameLine: that
  // would put the button on the line of whatever item was submitted before the row, away from
  // `origin`. Later ones use zero spacing, so the buttons touch and the row is exactly as wide as
  // their sum.
  ImVec2 origin;
  bool first = true;
  void begin() { ImGui::SetCursorScreenPos(origin); }
  void next() {
    if (!first) ImGui::SameLine(0, 0);
    first = false;
  }
};

// Draws one card and senses its parts. Where parts overlap, the one sensed first wins, so the
// order of the blocks matters as much as their positions. Clicks are collected in `act` and acted
// on after the last widget, so the state the card is drawn from is not reloaded halfway.
void history_row(HistoryView& view, HistoryServices& svc, const ClipItem& entry, int number, bool focused) {
  const ThemeColors& th = theme();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const Rect card{origin, {origin.x + width, origin.y + CARD_HEIGHT}};
  const float x0 = card.min.x, y0 = card.min.y, x1 = card.max.x, y1 = card.max.y;
  Painter p = Painter::current();
  Painter::note_hit(card, "card", entry.id);

  const bool is_detail = view.detail_open && view.detail_item == entry.id;
  // Background.
  Color B = th.panel_fill;
  // B follows the fills as one composed colour. Icons and buttons further down are given it as the
  // colour beneath them, so a new background layer has to be blended into B as well as painted.
  if (entry.pinned) {
    p.rect_filled(card, th.faint_bg);
    B = color_over(th.faint_bg, B);
  }
  if (is_detail) {
    // The tint is a premultiplied colour: composed here, its alpha applies once.
    B = color_over(scale_color(th.hyperlink, 0.07f), B);
    p.rect_filled(card, B);
    p.rect_filled({{x0, y0}, {x0 + 2, y1}}, th.hyperlink);
  }
  // The rule lies inside the card: the next card's fill (a pinned one's) would
  // cover a line on the edge.
  p.rect_filled({{x0, y1 - 1}, {x1, y1}}, th.window_border);
  if (focused) p.rect_stroke_inside(card, th.hyperlink, 1);

  // Flags.
  const Rect visible_card{ImMax(card.min, window->ClipRect.Min), ImMin(card.max, window->ClipRect.Max)};
  // The flag keeps this true while a mouse button is held on a widget. Without it the card would
  // count as left during the press, and its buttons would disappear before the release that makes
  // the click.
  const bool pointer_on_card =
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) && mouse_in(visible_card);
  const ImGuiID ai_id = widget_id("ai", entry.id);
  // The popup's state is needed before the AI button exists, because it decides whether the
  // buttons show at all. A response carrying just the button's id stands in for it; the id must be
  // the one the real button uses.
  Response ai_anchor;
  ai_anchor.id = ai_id;
  const bool menu_open = task_popup_open(ai_anchor);
  // With the menu open the pointer is usually over the menu and not the card, so the menu alone
  // keeps the buttons up.
  const bool show_buttons = pointer_on_card || menu_open;
  const bool replaced = entry.orig != nullptr;
  const bool has_result = entry.ai_result.has_value();
  // Asked for again on each frame the card is drawn, so the hook has to be cheap. An unset hook
  // means no files.
  std::vector<std::string> files =
      svc.item_artifact_files ? svc.item_artifact_files(entry) : std::vector<std::string>{};
  const bool has_files = !files.empty();
  const bool busy = entry_flag(svc.entries, entry.id, &EntryState::running_item) ||
                    entry_flag(svc.entries, entry.id, &EntryState::chat_busy);
  const bool question = entry_flag(svc.entries, entry.id, &EntryState::pending_permission_item);
  const std::optional<std::string> url = as_single_url(entry);
  // Excludes links, so the strip offers either opening or searching. Text of nothing but blanks
  // gets neither.
  const bool searchable = !url && entry.kind == ItemKind::Text && !trim_unicode(entry.content).empty();
  // The entry's own picture comes first; a replaced entry falls back to the picture of its
  // original. Stays empty when neither has a path.
  std::optional<std::string> image_file;
  if (entry.kind == ItemKind::Image && entry.image_path)
    image_file = entry.image_path;
  else if (replaced && entry.orig->kind == ItemKind::Image && entry.orig->image_path)
    image_file = entry.orig->image_path;
  const bool selected = view.selected_ids.count(entry.id) != 0;

  // The width depends on what the entry has, not on whether the buttons show, so the text does not
  // reflow on hover. On a card 400 wide with a result and files, WR is 76 + 2 * 34 = 144, R is x0
  // + 242 and the content ends at x0 + 232.
  const float WR = right_group_width(replaced, has_result, has_files);
  const float R = x1 - 14 - WR;
  const Rect content{{x0 + 24, y0 + BAND_INSET}, {R - 10, y1 - BAND_INSET}};
  CardActions act;

  // Content.
  std::optional<Rect> badge;
  {
    const float top = y0 + (CARD_HEIGHT - 44) / 2;
    ImGui::PushClipRect(content.min, content.max, true);
    Painter cp = Painter::current();
    if (entry.kind == ItemKind::Image) {
      float x = content.min.x;
      std::optional<Texture> tex;
      if (entry.image_path) tex = svc.thumbs.thumb_texture(*entry.image_path);
      // card_thumb divides by both sides, so a texture with a zero side takes the text label
      // instead.
      if (tex && tex->width > 0 && tex->height > 0) {
        const Thumb t = card_thumb(static_cast<float>(tex->width), static_cast<float>(tex->height));
        const Rect img{{x, top}, {x + t.size.x, top + t.size.y}};
        cp.image(tex->id, img, t.uv0, t.uv1);
        x = img.max.x + 10;
      } else {
        std::string label = fit_text(BODY_TEXT, "[图片]", content.max.x - x);
        cp.text({x, top}, BODY_TEXT, th.text, label);
        x += text_size(BODY_TEXT, label).x + 10;
      }
      std::string time = format_item_time(entry);
      cp.text({x, top}, SMALL_TEXT, th.weak_text, time);
      x += text_size(SMALL_TEXT, time).x + 10;
      // The cursor has to be set first, since pinned_badge_size measures from it. The badge is
      // only placed here and is drawn once the content clip is popped.
      if (entry.pinned) {
        ImGui::SetCursorScreenPos({x, top});
        badge = pinned_badge_size();
      }
    } else {
      float x = content.min.x;
      paint_icon(cp, {{x, top}, {x + 16, top + 16}}, kind_icon(static_cast<int>(entry.kind)),
                 replaced ? th.hyperlink : th.weak_text, B);
      x += 16 + 6;
      std::string time = format_item_time(entry);
      ImVec2 ts = text_size(SMALL_TEXT, time);
      cp.text({x, top + 8 - ts.y / 2}, SMALL_TEXT, th.weak_text, time);
      x += ts.x + 10;
      if (entry.pinned) {
        ImGui::SetCursorScreenPos({x, top + 8 - text_size(SMALL_TEXT, "已置顶").y / 2});
        badge = pinned_badge_size();
      }
      std::string summary = fit_text(BODY_TEXT, item_summary(entry, 120), content.width());
      cp.text({content.min.x, top + 16 + 8}, BODY_TEXT, replaced ? th.hyperlink : th.strong_text, summary);
    }
    ImGui::PopClipRect();
  }
  // Sensed before the content area, so a click on the badge unpins the entry and does not paste
  // it.
  if (badge && pinned_badge(*badge, entry.id, th.weak_text, th.hyperlink)) act.pin = true;

  // Left column: selection box or number.
  {
    const Rect box{{x0 + 6, y0 + 6}, {x0 + 18, y0 + 18}};
    if (selected || show_buttons) {
      // The sensed square is 16 points wide and the painted box 12, which leaves 2 points of slack
      // on each side.
      Response r = sense_rect({{x0 + 4, y0 + 4}, {x0 + 20, y0 + 20}}, widget_id("check", entry.id), "check", entry.id);
      paint_check_box(p, box, selected, r.hovered, B, th.hyperlink, th.weak_text);
      tooltip(r.hovered, selected ? "取消选择" : "选择此项（可多选；选中后标题栏「清空」变为「删除所选」）");
      if (r.clicked) act.select = !selected;
    } else {
      std::string digits = std::to_string(number);
      ImVec2 ts = text_size(SMALL_TEXT, digits);
      p.text({x0 + 12 - ts.x / 2, y0 + 12 - ts.y / 2}, SMALL_TEXT, focused ? th.hyperlink : th.weak_text, digits);
    }
  }

  // Handle and strip.
  {
    const bool open_here = view.more_open_item == entry.id;
    const bool handle_shown = show_buttons || open_here;
    const Rect handle{{x0 + 4, y0 + 22}, {x0 + 20, y0 + 44}};
    // Must agree with the number of row.next() calls in the strip below, as it sets the area that
    // keeps the strip open. Searchable text without a picture has 3 buttons: 3 * 34 = 102, so the
    // strip ends at x0 + 122.
    const int strip_buttons = 2 + ((url || searchable) ? 1 : 0) + (image_file ? 1 : 0);
    const Rect strip{{x0 + 20, y0 + BAND_INSET},
                     {x0 + 20 + BUTTON_W * static_cast<float>(strip_buttons), y1 - BAND_INSET}};
    bool handle_hovered = false;
    if (handle_shown)
      handle_hovered = sense_rect(handle, widget_id("more", entry.id), "more", entry.id).hovered;
    else
      handle_hovered = hover_rect(handle, widget_id("more", entry.id));
    const bool on_card_window = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    // The strip is taller than the handle, so the area tested is the box around both. That way the
    // pointer can move diagonally from the handle to a button without leaving it. The strip opens
    // from the handle alone; the larger area counts only once it is open.
    const Rect both{handle.min, {std::max(handle.max.x, strip.max.x), std::max(handle.max.y, strip.max.y)}};
    const bool inside =
        on_card_window && (mouse_in(handle) || (open_here && mouse_in({ImMin(handle.min, strip.min), both.max})));
    // The view holds a single id, so one strip is open at a time. A card clears the id only if it
    // is its own, otherwise it would shut the strip of another card.
    if (inside)
      view.more_open_item = entry.id;
    else if (open_here)
      view.more_open_item.reset();
    if (handle_shown) {
      Color ic = th.weak_text, under = B;
      if (handle_hovered || inside) {
        under = color_over(scale_color(th.hyperlink, 0.15f), B);
        p.rect_filled(handle, under, 3);
        ic = th.hyperlink;
      }
      paint_icon(p, {{x0 + 6, y0 + 24}, {x0 + 18, y0 + 42}}, Icon::More, ic, under);
    }
    if (inside) {
      // The strip lies over the card's text, so that is painted out with the card's colour first.
      // Its buttons are submitted before the content area and therefore get the clicks.
      p.rect_filled(strip, B);
      Row row{strip.min};
      row.begin();
      if (url) {
        row.next();
        if (preview_icon_button("open_url", entry.id, Icon::OpenLink, BUTTON_W, BAND_H, "打开链接", url,
                                replaced ? PreviewStyle::Accent : PreviewStyle::Theme, B)
                .clicked)
          act.open_link = true;
      } else if (searchable) {
        row.next();
        std::string tip = "Web 搜索（" + std::string(search_engine_name(svc.saved_config.search_url)) + "）";
        Response r =
            replaced ? tinted_icon_button("web_search", entry.id, Icon::Search, BUTTON_W, BAND_H, tip, th.hyperlink, B)
                     : toggle_icon_button("web_search", entry.id, Icon::Search, BUTTON_W, BAND_H, tip, std::nullopt, B);
        if (r.clicked) act.web_search = true;
      }
      if (image_file) {
        row.next();
        if (toggle_icon_button("paste_image_file", entry.id, Icon::Image, BUTTON_W, BAND_H, "粘贴图像文件",
                               std::nullopt, B)
                .clicked)
          act.paste_image_file = true;
      }
      row.next();
      if (toggle_icon_button("copy", entry.id, Icon::Copy, BUTTON_W, BAND_H, "复制到剪贴板", std::nullopt, B).clicked)
        act.copy = false;
      row.next();
      if (toggle_icon_button("pin", entry.id, Icon::Pin, BUTTON_W, BAND_H, entry.pinned ? "取消置顶" : "置顶",
                             std::nullopt, B)
              .clicked)
        act.pin = true;
    }
  }

  // Right group.
  ClipItem target = entry;
  // The task menu and the task actions work on the original content, but under the id of the row
  // shown, since the replaced entry is the one in the list.
  if (replaced) {
    target = *entry.orig;
    target.id = entry.id;
  }
  {
    Row row{{R, y0 + BAND_INSET}};
    row.begin();
    const int extra = (has_result ? 1 : 0) + (replaced ? 1 : 0) + (has_files ? 1 : 0);
    if (show_buttons) {
      if (has_result) {
        row.next();
        std::optional<std::string> preview = truncate_chars(*entry.ai_result, HOVER_PREVIEW_CHARS);
        if (preview_icon_button("paste_result", entry.id, Icon::Text, BUTTON_W, BAND_H, "粘贴任务结果", preview,
                                PreviewStyle::Accent, B)
                .clicked)
          act.paste_result = true;
      }
      if (replaced) {
        row.next();
        std::optional<std::string> preview = item_summary(*entry.orig, HOVER_PREVIEW_CHARS);
        if (preview_icon_button("undo", entry.id, Icon::PasteBack, BUTTON_W, BAND_H, "粘贴原剪贴板内容", preview,
                                PreviewStyle::Theme, B)
                .clicked)
          act.paste_orig = true;
      }
      if (has_files) {
        row.next();
        std::optional<std::string> preview = file_list_preview(files, 5);
        if (preview_icon_button("paste_files", entry.id, Icon::Folder, BUTTON_W, BAND_H, "粘贴文件", preview,
                                PreviewStyle::Accent, B)
                .clicked)
          act.paste_files = true;
      }
    } else {
      // Empty places of the same size keep the AI and detail buttons where they are when the
      // pointer enters or leaves the card.
      for (int i = 0; i < extra; ++i) {
        row.next();
        allocate_rect({BUTTON_W, BAND_H});
      }
    }
    // A pending question outranks the busy state: the spinner takes no clicks, and the user must
    // be able to answer. While the spinner shows, there is no task menu.
    if (busy && !question) {
      row.next();
      Rect place = allocate_rect({AI_BUTTON_W, BAND_H});
      Rect in = place.shrink(7);
      const float r = 0.32f * std::min(in.width(), in.height());
      const float t = static_cast<float>(ImGui::GetTime());
      p.polyline(spinner_arc_points(in.center(), r, 3 * t, 4.6f, 20), th.hyperlink, false, std::max(0.3f * r, 1.2f));
    } else {
      row.next();
      Response ai;
      if (question) {
        std::string who = svc.chat_executor_name ? svc.chat_executor_name(entry) : std::string("Claude Code");
        ai = tinted_icon_button("ai", entry.id, Icon::Question, AI_BUTTON_W, BAND_H,
                                who + " 正在等待你的确认，点击查看对话并回复（右键选择新任务）", ORANGE, B);
        if (ai.clicked) act.answer_question = true;
      } else {
        ai = tinted_icon_button("ai", entry.id, Icon::AiGlyph, AI_BUTTON_W, BAND_H,
                                "选择要运行的 AI 任务（菜单已按内容类型过滤，右键同）", th.hyperlink, B);
        if (ai.clicked) toggle_task_popup(ai);
      }
      if (ai.secondary_clicked) toggle_task_popup(ai);
      // Runs on each frame the button is drawn, not just after a click, because an immediate-mode
      // popup must be submitted again for every frame it stays open. It follows both toggles so
      // that a click takes effect in the same frame.
      TaskMenuChoice choice = item_task_popup(svc.saved_config.tasks, ai, target);
      if (auto* run = std::get_if<task_menu_choice::Run>(&choice)) act.run = run->task;
      if (std::holds_alternative<task_menu_choice::NewTask>(choice)) act.new_task = true;
    }
    row.next();
    Response d =
        is_detail
            ? tinted_icon_button("detail", entry.id, Icon::Chevron, BUTTON_W, BAND_H, "收起详情", th.hyperlink, B)
            : toggle_icon_button("detail", entry.id, Icon::Chevron, BUTTON_W, BAND_H, "展开详情", std::nullopt, B);
    if (d.clicked) act.detail = true;
  }

  // The content area senses last: the strip and the badge lie over it and win.
  Response paste = sense_rect(content, widget_id("paste", entry.id), "paste", entry.id);
  if (paste.hovered && begin_hover_panel()) {
    entry_summary_panel(entry);
    end_hover_panel();
  }
  if (paste.clicked) act.copy = true;

  // The widgets above moved the cursor about. Going back and reserving the full card makes the row
  // advance by exactly CARD_HEIGHT, which the clipper and the scroll arithmetic in history_list
  // rely on.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({width, CARD_HEIGHT});

  run_actions(view, svc, entry, target, image_file, files, is_detail, act);
}

}  // namespace

Thumb card_thumb(float width, float height) {
  Thumb t;
  const float s = std::min(120.0f / width, 44.0f / height);
  t.size = {std::clamp(width * s, CARD_THUMB_MIN, 120.0f), std::clamp(height * s, CARD_THUMB_MIN, 44.0f)};
  // The part of the picture with the shape of the box, from its middle.
  const float picture = width / height, box = t.size.x / t.size.y;
  if (picture < box) {
    const float span = picture / box;
    t.uv0.y = (1 - span) / 2;
    t.uv1.y = (1 + span) / 2;
  } else if (picture > box) {
    const float span = box / picture;
    t.uv0.x = (1 - span) / 2;
    t.uv1.x = (1 + span) / 2;
  }
  return t;
}

// The 76 is the AI button (42) and the detail button (34), which have their place on each card;
// each optional button adds 34. Keep it in step with the row history_row lays out.
float right_group_width(bool replaced, bool has_result, bool has_files) {
  return 76 + BUTTON_W * static_cast<float>((replaced ? 1 : 0) + (has_result ? 1 : 0) + (has_files ? 1 : 0));
}

// Measures at the current cursor position and moves nothing, so the caller sets the cursor
// beforehand.
Rect pinned_badge_size() {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImVec2 sz = text_size(SMALL_TEXT, "已置顶");
  return {p, {p.x + sz.x, p.y + sz.y}};
}

// The rectangle was measured for the resting label and stays the same when the hover label
// replaces it. Sensing the label actually drawn could make the badge flicker at its edge.
bool pinned_badge(Rect rect, int64_t item_id, Color color, Color hover_color) {
  Response r = sense_rect(rect, widget_id("unpin_badge", item_id), "unpin_badge", item_id);
  Painter p = Painter::current();
  const std::string_view text = r.hovered ? "取消" : "已置顶";
  ImVec2 ts = text_size(SMALL_TEXT, text);
  p.text({rect.min.x, rect.center().y - ts.y / 2}, SMALL_TEXT, r.hovered ? hover_color : color, text);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r.clicked;
}

void empty_history_hint(std::string_view search_text) {
  // A search that matched nothing is no empty history.
  const std::string text =
      trim_unicode(search_text).empty() ? std::string("暂无记录，复制点内容试试吧") : "没有匹配的记录，换个关键词试试";
  ImVec2 ts = text_size(BODY_TEXT, text);
  // Centres the line: 300 points of room and a text of 180 give an indent of 60. Text wider than
  // the room starts at the left edge instead of at a negative offset.
  ImGui::SetCursorPosX(std::max((ImGui::GetContentRegionAvail().x - ts.x) / 2, 0.0f) + ImGui::GetCursorPosX());
  text_label(text, theme().weak_text);
}

// Must run inside the scrolling window, whose scroll position and height it uses. Vertical item
// spacing is zero so that rows are exactly CARD_HEIGHT apart; each way out has to pop that style
// again.
void history_list(HistoryView& view, HistoryServices& svc, std::optional<int64_t> scroll_target) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
  // Taken and cleared before the empty check, so a request made while the list is empty does not
  // fire later.
  const bool scroll_selection = view.scroll_to_selection;
  view.scroll_to_selection = false;
  if (view.empty()) {
    ImGui::Dummy({0, 40});
    empty_history_hint(view.search_text);
    ImGui::PopStyleVar();
    return;
  }
  // Cards are all CARD_HEIGHT high, so a card's place follows from its position; the
  // list is looked through only when a scroll was asked for.
  const float list_top = ImGui::GetCursorPosY();
  const float view_h = ImGui::GetWindowHeight();
  auto top_of = [&](size_t pos) { return list_top + static_cast<float>(pos) * CARD_HEIGHT; };
  if (scroll_target) {
    if (auto pos = view.position(*scroll_target)) ImGui::SetScrollY(top_of(*pos));
  }
  // Scrolls only as far as needed to show the whole card. With list_top 0, a window 600 high and
  // no scroll, position 10 lies at 660 to 726, so the scroll becomes 126. A card already in full
  // view moves nothing. Coming second, this overrides scroll_target when both ask.
  if (scroll_selection && view.kb_selection) {
    if (auto pos = view.position(*view.kb_selection)) {
      const float top = top_of(*pos);
      const float sy = ImGui::GetScrollY();
      if (top < sy)
        ImGui::SetScrollY(top);
      else if (top + CARD_HEIGHT > sy + view_h)
        ImGui::SetScrollY(top + CARD_HEIGHT - view_h);
    }
  }
  // Only the cards in view are drawn, and only their entries (and some around them)
  // are held whole.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(view.size()), CARD_HEIGHT);
  while (clipper.Step()) {
    // Has to come before row_at, which reads the entries this call brings in for the range.
    hold_rows(view, svc.shared, static_cast<size_t>(clipper.DisplayStart), static_cast<size_t>(clipper.DisplayEnd));
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const ClipItem* row = view.row_at(static_cast<size_t>(i));
      // A row that could not be had still takes up its height, otherwise the cards after it would
      // slip out of place.
      if (!row) {
        ImGui::Dummy({0, CARD_HEIGHT});
        continue;
      }
      // A copy: the card's actions may reload the list.
      const ClipItem entry = *row;
      history_row(view, svc, entry, i + 1, view.kb_selection == entry.id);
    }
  }
  ImGui::PopStyleVar();
}

void history_central_panel(HistoryView& view, HistoryServices& svc) {
  // A scroll request counts for one frame; left in place it would pull the list back whenever the
  // user scrolled.
  std::optional<int64_t> target = view.scroll_to_item;
  view.scroll_to_item.reset();
  // Once `shown` has reached the mark, scroll requests are dropped and the list keeps its place.
  // The mark stays for as long as the view is partial, so further requests in that time are
  // dropped too. Zero means no mark is set.
  if (view.keep_place_read != 0 && view.shown >= view.keep_place_read) {
    target.reset();
    if (!view.partial) view.keep_place_read = 0;
  }
  // EndChild must be called whatever BeginChild returns, so its result is not tested.
  ImGui::BeginChild("history_scroll", {0, 0}, false, ImGuiWindowFlags_None);
  history_list(view, svc, target);
  ImGui::EndChild();
}

}  // namespace vorrel
