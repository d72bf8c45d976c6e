/*
 * Draws the confirmation dialog for one waiting task pack and carries out the answer.
 * install_dialog_frame takes the pack out of DialogsState for the frame, draws it with
 * install_dialog, then puts it back, merges it through add_submission or drops it through
 * cancel_submission. The cards only read the settings and the pack, while the boxes below them
 * write the user's choices into DialogsState, from where add_submission takes them. Sizes measured
 * in one frame are kept in g_measured and used in the next, so a pack's first frames are repainted
 * at once. The frame counter in DialogsState drives this: it must be raised before install_dialog
 * is called.
 */
#include "app/dialogs/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "app/runs/conversation.h"
#include "app/threads/notify.h"
#include "base/text.h"
#include "clip/rules.h"
#include "config/debug_log.h"
#include "ui/paint/icons.h"
#include "ui/widgets/dialog_keys.h"
#include "ui/widgets/fixed_window.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/widgets.h"
#include "websrv/checks.h"

namespace vorrel {

namespace {

constexpr const char* TITLE = "添加到 Vorrel";
constexpr float GAP = 8;
constexpr float CARD_GAP = 6;
constexpr float ICON = 14;
// The window's top and bottom padding less the gap after the last row.
constexpr float CHROME = 2 * 10 - GAP;
// Passed to fitted_height together with the measured height, which is still 0 in a pack's first
// frame.
constexpr float MIN_HEIGHT = 160;
// The characters of a task's prompt the dialog shows.
constexpr size_t PROMPT_PREVIEW_CHARS = 600;

// What the last frame measured, for this frame's sizes; the dialog shows one pack at a
// time and these start again with each one. UI thread.
struct Measured {
  // Content height reported by end_fixed_window; 0 until the pack has been drawn once.
  float window = 0;
  // Height of the cards without the gap after the last one. 0 means not measured yet, so a
  // measured value is kept at 1 or more.
  float list = 0;
};
Measured g_measured;

// Text of nothing but white space counts as empty, so a rule name or pattern of spaces is treated
// as none.
bool blank(std::string_view s) { return trim_unicode(s).empty(); }

// The separator depends on what is already written, not on the index: empty parts at the front
// leave no separator behind, so "", "a" gives "a".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Measured on a Chinese character, so that rows fit the dialog's own labels. With a text height of
// 18 and a frame padding of 3 a row is 18 + 6 + 2 = 26.
float row_height() {
  const float h = text_size(BODY_TEXT, "字").y;
  return std::ceil(h + 2 * ImGui::GetStyle().FramePadding.y + 2);
}

// A full-width row; its items are placed by the caller and centred vertically.
Rect dialog_row(float width) { return allocate_rect({width, row_height()}); }

// Measures at the size the text is drawn in, so small and body text in one row share a centre
// line.
float centred_y(const Rect& row, float size, std::string_view text) {
  return row.center().y - text_size(size, text).y / 2;
}

// The toolkit has no bold face: the text a second time, a fraction to the right.
void bold_text(Painter& p, ImVec2 at, float size, Color c, std::string_view text) {
  p.text(at, size, c, text);
  p.text({at.x + 0.6f, at.y}, size, c, text);
}

// Small text wrapped to `width`.
void small_text(std::string_view text, Color color, float width) {
  // The scale belongs to the whole window and stays until it is set again; without the reset to 1
  // below, the text that follows in this window would be small too.
  ImGui::SetWindowFontScale(SMALL_TEXT / BODY_TEXT);
  // ImGui wants the wrap position in window coordinates, not as a width, hence the cursor's x is
  // added.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text_label(text, color, true);
  ImGui::PopTextWrapPos();
  ImGui::SetWindowFontScale(1);
}

void warning_line(std::string_view text, float width) {
  small_text("⚠ " + std::string(text), INSTALL_WARNING_COLOR, width);
}

// The background's height is known only after the text has wrapped, yet it must lie under it. The
// text therefore goes into channel 1 and the fill into channel 0 afterwards; merging draws channel
// 0 first. With the origin at y 100 and text 40 high, the text runs from 106 to 146 and the chip
// ends at 152.
void preview_chip(std::string_view text, float width) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({o.x + 8, o.y + 6});
  // The group makes GetItemRectMax below cover all of the text as one item.
  ImGui::BeginGroup();
  small_text(text, theme().text, std::max(width - 16, 1.0f));
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 6;
  dl->ChannelsSetCurrent(0);
  Painter::current().rect_filled({o, {o.x + width, bottom}}, theme().faint_bg, 4);
  dl->ChannelsMerge();
  // The cursor was moved by hand, so an item of no height at the bottom edge tells ImGui how far
  // the chip reaches; an enclosing card measures itself by it.
  ImGui::SetCursorScreenPos({o.x, bottom});
  ImGui::Dummy({width, 0});
}

// A card: outline and corner radius of the theme, no fill, the body inside its margins.
template <typename Body>
void card(float width, Body body) {
  // The outline needs no place under the body, so it is simply drawn last. A channel split here
  // would clash with the one in preview_chip, since ImGui does not allow nested splits on a draw
  // list.
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({o.x + 10, o.y + 8});
  ImGui::BeginGroup();
  // Rows inside a card stand closer than the cards themselves; the style is popped before the last
  // Dummy, so the gap after the card is the outer one.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {GAP, CARD_GAP});
  // The margin of 10 comes off both sides: a card 400 wide gives its body 380.
  body(width - 20);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 8;
  ImGui::GetWindowDrawList()->AddRect(o, {o.x + width, bottom}, theme().window_border, ImGui::GetStyle().FrameRounding);
  ImGui::SetCursorScreenPos({o.x, bottom});
  ImGui::Dummy({width, 0});
}

// Holds references only and is built for a single drawing call; it must not outlive the frame.
struct Preview {
  const AppState& app;
  const TaskSubmission& sub;
  // The box's state before this frame's clicks: the boxes are drawn after the cards, so a click
  // shows in the cards one frame later.
  bool skip_links;
  const MergeChoices& choices;
};

// The heading row is laid out from the right: label, engine icon, then the name in what is left.
// Below it come the prompts, the permissions and what the rule will do with the chosen versions.
void install_task_card(const Preview& pv, const AiTask& t, float width) {
  card(width, [&](float w) {
    const ThemeColors& th = theme();
    Rect row = dialog_row(w);
    Painter p = Painter::current();
    const float cy = row.center().y;
    paint_icon(p, {{row.min.x, cy - ICON / 2}, {row.min.x + ICON, cy + ICON / 2}}, task_kind_icon(t.kind), th.text,
               th.panel_fill);
    std::string right = fmt::format("{} · {}", task_kind_label(t.kind), engine_label(t.executor));
    // The other run modes add no suffix.
    if (const RunMode mode = run_mode_of(t); mode == RunMode::OneShot || mode == RunMode::Agent)
      right += mode == RunMode::OneShot ? " · 一次调用" : " · Agent";
    const float rw = text_size(SMALL_TEXT, right).x;
    const float rx = row.max.x - rw;
    p.text({rx, centred_y(row, SMALL_TEXT, right)}, SMALL_TEXT, th.weak_text, right);
    paint_icon(p, {{rx - 4 - ICON, cy - ICON / 2}, {rx - 4, cy + ICON / 2}}, executor_icon(t.executor), th.weak_text,
               th.panel_fill);
    // With the row from 0 to 360 and a label 120 wide, rx is 240 and the name gets 240 - 8 - 14 -
    // 16 = 202. In a narrow window the result could be negative, hence the floor at 0.
    const float name_room = std::max(rx - 8 - ICON - (row.min.x + ICON + 2), 0.0f);
    bold_text(p, {row.min.x + ICON + 2, centred_y(row, BODY_TEXT, t.name)}, BODY_TEXT, th.strong_text,
              fit_text(BODY_TEXT, t.name, name_room));

    // The mark of a prompt that explodes comes before the prompt, which is shown only
    // in part: a pack's 63 KB prompt would otherwise push it out of sight.
    if (auto repeats = prompt_placeholder_warning(t)) warning_line(*repeats, w);
    // Trimmed before it is cut, so leading blank lines cannot use up the characters shown.
    preview_chip(truncate_chars(trim_unicode(t.prompt), PROMPT_PREVIEW_CHARS), w);
    if (!blank(t.prompt_image)) {
      small_text("图像提示词", th.weak_text, w);
      preview_chip(truncate_chars(trim_unicode(t.prompt_image), PROMPT_PREVIEW_CHARS), w);
    }
    // What the task may do without asking: sessions and the agent act on their own
    // under automatic permissions.
    if (run_mode_of(t) != RunMode::OneShot) {
      if (runs_unattended(t))
        warning_line("权限：自动批准（执行时不逐项询问）", w);
      else
        small_text("权限：逐项询问", th.weak_text, w);
    }
    // With links skipped the rule is not looked up at all. Otherwise there are three cases: the
    // rule asks first, it runs the task by itself (the only one shown as a warning), or no such
    // rule is found.
    if (!blank(t.rule)) {
      if (pv.skip_links) {
        small_text(fmt::format("规则「{}」不挂接，不会自动触发", t.rule), th.weak_text, w);
      } else {
        // The rule the task is on once added: the user's unless the pack's is chosen.
        const AutoRule* r = rule_after_merge(pv.app.saved_config, pv.sub.pack, t.rule, pv.choices);
        if (r && r->confirm)
          small_text(fmt::format("命中规则「{}」后弹快速执行窗口", t.rule), th.weak_text, w);
        else if (r)
          warning_line(fmt::format("命中规则「{}」自动执行", t.rule), w);
        else
          small_text(fmt::format("规则「{}」不存在，不会自动触发", t.rule), th.weak_text, w);
      }
    }
  });
}

// Tasks the rule would start unattended: the pack's linked ones (when links are kept)
// and the user's own.
std::vector<std::string> unattended_starts(const Preview& pv, const AutoRule& r) {
  std::vector<std::string> names;
  if (!pv.skip_links)
    for (const AiTask& t : pv.sub.pack.tasks)
      if (t.rule == r.name && runs_unattended(t)) names.push_back(t.name);
  // Looked through even when links are skipped, since that choice is about the links of the pack's
  // tasks.
  for (const AiTask& t : pv.app.saved_config.tasks) {
    if (t.rule != r.name || !runs_unattended(t)) continue;
    const bool replaced = std::any_of(pv.sub.pack.tasks.begin(), pv.sub.pack.tasks.end(),
                                      [&](const AiTask& in) { return in.name == t.name; });
    if (!replaced) names.push_back(t.name);
  }
  return names;
}

// Describes the pack's own rule whatever is chosen for a same-named one, unlike the task card,
// which looks up the rule that would be in force after the merge.
void install_rule_card(const Preview& pv, const AutoRule& r, float width) {
  card(width, [&](float w) {
    const ThemeColors& th = theme();
    Rect row = dialog_row(w);
    Painter p = Painter::current();
    const float cy = row.center().y;
    paint_icon(p, {{row.min.x, cy - ICON / 2}, {row.min.x + ICON, cy + ICON / 2}}, Icon::Rule, th.text, th.panel_fill);
    const std::string_view right = r.confirm ? "命中后弹快速执行窗口" : "命中即自动执行";
    const float rx = row.max.x - text_size(SMALL_TEXT, right).x;
    p.text({rx, centred_y(row, SMALL_TEXT, right)}, SMALL_TEXT, r.confirm ? th.weak_text : INSTALL_WARNING_COLOR,
           right);
    const std::string title = fmt::format("规则「{}」", r.name);
    bold_text(p, {row.min.x + ICON + 2, centred_y(row, BODY_TEXT, title)}, BODY_TEXT, th.strong_text,
              fit_text(BODY_TEXT, title, std::max(rx - 8 - (row.min.x + ICON + 2), 0.0f)));

    // An empty pattern matches everything; the chip says so in words, and a rule that also runs
    // without asking gets a warning for it below.
    const bool matches_all = blank(r.pattern);
    preview_chip(matches_all ? std::string_view("匹配全部内容") : trim_unicode(r.pattern), w);
    // Shown as the rules window shows it: such a rule never fires.
    if (auto invalid = rule_pattern_warning(r, rule_pattern_error)) {
      small_text(*invalid, INSTALL_WARNING_COLOR, w);
    } else if (!r.confirm) {
      if (matches_all) warning_line("每次复制都会命中此规则", w);
      if (auto names = unattended_starts(pv, r); !names.empty())
        warning_line(fmt::format("会自动启动自动批准权限的任务：{}", joined(names, "、")), w);
    }
    small_text(fmt::format("上限 {} 字 · 冷却 {} 秒", r.max_chars, r.cooldown_secs), th.weak_text, w);
  });
}

void install_preview_list(const Preview& pv, float width) {
  const LibraryPack& pack = pv.sub.pack;
  // Headings only separate the two kinds, so a pack with just tasks or just rules has none.
  const bool both = !pack.tasks.empty() && !pack.rules.empty();
  if (both) section_heading("任务");
  for (const AiTask& t : pack.tasks) install_task_card(pv, t, width);
  if (both) section_heading("自动化规则");
  for (const AutoRule& r : pack.rules) install_rule_card(pv, r, width);
}

// A text button of the dialog's row; disabled it shows but does nothing.
Response text_button(std::string_view salt, std::string_view label, Rect r, bool enabled) {
  Response resp = sense_rect(r, widget_id(salt), salt);
  const ThemeColors& th = theme();
  Painter p = Painter::current();
  p.rect_filled(r, resp.hovered && enabled ? th.hovered_fill : th.button_fill, ImGui::GetStyle().FrameRounding);
  const ImVec2 sz = text_size(BODY_TEXT, label);
  p.text({r.center().x - sz.x / 2, r.center().y - sz.y / 2}, BODY_TEXT, enabled ? th.text : th.weak_text, label);
  // Only the click is taken away: the hover stays, so the tooltip of a button not yet armed still
  // appears, and callers need not test `enabled` again.
  if (!enabled) resp.clicked = false;
  return resp;
}

// Placed from the right edge inwards. With labels 28 wide and a padding of 4 each button is 28 + 8
// + 8 = 44 wide, so in a row ending at 452 "取消" spans 408 to 452 and "添加" 356 to 400. Only "添加"
// waits for `armed`; the user can cancel at once.
InstallAction install_dialog_buttons(float width, bool armed, bool conflicts) {
  Rect row = dialog_row(width);
  const float pad = ImGui::GetStyle().FramePadding.x;
  const float h = row.height() - 2;
  auto button_rect = [&](float right, std::string_view label) {
    const float w = text_size(BODY_TEXT, label).x + 2 * pad + 8;
    return Rect{{right - w, row.center().y - h / 2}, {right, row.center().y + h / 2}};
  };
  InstallAction act = InstallAction::None;
  const Rect cancel_r = button_rect(row.max.x, "取消");
  if (text_button("install-cancel", "取消", cancel_r, true).clicked) act = InstallAction::Cancel;
  const Rect add_r = button_rect(cancel_r.min.x - GAP, "添加");
  Response add = text_button("install-add", "添加", add_r, armed);
  tooltip(add.hovered, conflicts ? "写入配置并立即生效（勾选的同名项被覆盖）" : "写入配置并立即生效");
  if (add.clicked) act = InstallAction::Add;
  return act;
}

// A name without an answer reads as the user's version being kept.
bool choice_of_box(const std::map<std::string, ConflictChoice, std::less<>>& map, const std::string& name) {
  auto it = map.find(name);
  return it != map.end() && it->second == ConflictChoice::TakePack;
}

// Returns true only in the frame of the click, when `on` is already flipped; the box is painted
// after that and so shows the new state in the same frame.
bool check_box_row(std::string_view salt, std::string_view label, bool& on, std::string_view hover, float width) {
  const ThemeColors& th = theme();
  Rect row = dialog_row(width);
  // Only the box (14), the gap (6) and the label react, not the empty rest of the row.
  const float lw = 14 + 6 + text_size(BODY_TEXT, label).x;
  Rect hit{row.min, {std::min(row.min.x + lw, row.max.x), row.max.y}};
  Response r = sense_rect(hit, widget_id(salt), salt);
  if (r.clicked) on = !on;
  Painter p = Painter::current();
  const float cy = row.center().y;
  paint_check_box(p, {{row.min.x, cy - 7}, {row.min.x + 14, cy + 7}}, on, r.hovered, th.text_field_bg, th.hyperlink,
                  th.weak_text);
  p.text({row.min.x + 20, centred_y(row, BODY_TEXT, label)}, BODY_TEXT, th.text,
         fit_text(BODY_TEXT, label, std::max(row.max.x - row.min.x - 20, 0.0f)));
  tooltip(r.hovered, hover);
  return r.clicked;
}

void skip_links_check_box(DialogsState& view, float width) {
  // Ticking and unticking both count as the user's own decision; the mark is cleared when the next
  // pack is first drawn.
  if (check_box_row("install-skip-links", "暂不挂接自动化规则", view.install_skip_rules,
                    "勾选：导入的任务不带规则，复制内容时不会自动执行（规则本身仍会导入，可在规则窗口手动挂接）",
                    width))
    view.install_skip_rules_clicked = true;
}

// One box per item of the user's that the pack shares a name with, unticked: the
// user's item stays unless its box is ticked. A choice that makes the links send
// copies to a model unasked ticks "不挂接规则" as a new pack would start; one that
// takes that back unticks it again, unless the user clicked it.
void conflict_choice_boxes(const Config& saved, const TaskSubmission& sub, DialogsState& view, float width) {
  const LibraryPack& pack = sub.pack;
  MergeChoices& choices = view.install_choices;
  // One running number over tasks and rules gives each box its own id, even where a task and a
  // rule have the same name.
  size_t i = 0;
  auto box = [&](std::map<std::string, ConflictChoice, std::less<>>& map, const std::string& name,
                 const std::string& what) {
    // A copy for the box to flip; the map is written only after a click, so an untouched item
    // stays without an entry.
    bool take = choice_of_box(map, name);
    if (!check_box_row(fmt::format("install-take/{}", i++), fmt::format("改用导入的版本：{}", what), take,
                       "勾选：你的同名项被导入的版本替换；不勾选：保留你的", width))
      return;
    // Must be asked before the write below: `map` is a part of `choices`, so the second call
    // already sees the new answer.
    const bool unlinked_before = install_starts_unlinked(saved, sub, choices);
    map[name] = take ? ConflictChoice::TakePack : ConflictChoice::KeepMine;
    const bool unlinked_now = install_starts_unlinked(saved, sub, choices);
    // Acts on a change only. If taking the pack's rule turns the result from false to true, the
    // links box is ticked; giving the rule back turns it to false and unticks it. Where the result
    // is true whatever the choices, these boxes leave the links box alone.
    if (unlinked_now && !unlinked_before) view.install_skip_rules = true;
    if (!unlinked_now && unlinked_before && !view.install_skip_rules_clicked) view.install_skip_rules = false;
  };
  for (const AiTask& t : pack.tasks)
    if (std::any_of(saved.tasks.begin(), saved.tasks.end(), [&](const AiTask& s) { return s.name == t.name; }))
      box(choices.tasks, t.name, fmt::format("任务「{}」", t.name));
  for (const AutoRule& r : pack.rules)
    if (std::any_of(saved.auto_rules.begin(), saved.auto_rules.end(),
                    [&](const AutoRule& s) { return s.name == r.name; }))
      box(choices.rules, r.name, fmt::format("规则「{}」", r.name));
}

}  // namespace

// A window of 1000 × 800 gives a width of 480 and a list of 800 - 126 - 280 = 394; one of 400 ×
// 400 gives 368 and the least list height, 140. The list stays at 140 for heights up to 546.
InstallLayout install_layout(float w, float h) {
  return {std::min(w - 32, 480.0f), std::max(std::max(h - 44 - 50 - 32, 240.0f) - 280, 140.0f)};
}

// A pack with neither tasks nor rules gives an empty string.
std::string install_summary(const LibraryPack& pack) {
  std::vector<std::string> parts;
  if (!pack.tasks.empty()) parts.push_back(fmt::format("{} 个任务", pack.tasks.size()));
  if (!pack.rules.empty()) parts.push_back(fmt::format("{} 条规则", pack.rules.size()));
  return joined(parts, " · ");
}

// Goes by name alone, so an identical item counts as well. conflict_choice_boxes uses the same
// test; the two must agree, because the dialog draws the boxes only when this list is not empty.
std::vector<std::string> install_conflicts(const Config& saved, const LibraryPack& pack) {
  std::vector<std::string> out;
  for (const AiTask& t : pack.tasks)
    if (std::any_of(saved.tasks.begin(), saved.tasks.end(), [&](const AiTask& s) { return s.name == t.name; }))
      out.push_back(t.name);
  for (const AutoRule& r : pack.rules) {
    if (std::none_of(saved.auto_rules.begin(), saved.auto_rules.end(),
                     [&](const AutoRule& s) { return s.name == r.name; }))
      continue;
    // The user's tasks on that rule start on the pack's pattern from now on.
    std::vector<std::string> linked;
    for (const AiTask& t : saved.tasks)
      if (t.rule == r.name) linked.push_back(t.name);
    // A rule A with the user's tasks x and y on it reads "规则「A」（挂接着你的任务 x、y）".
    std::string text = fmt::format("规则「{}」", r.name);
    if (!linked.empty()) text += fmt::format("（挂接着你的任务 {}）", joined(linked, "、"));
    out.push_back(std::move(text));
  }
  return out;
}

// A one-shot task is never unattended in this sense, even with automatic permissions.
bool runs_unattended(const AiTask& task) {
  return task.perm_mode == PermMode::Auto && run_mode_of(task) != RunMode::OneShot;
}

bool install_starts_unlinked(const TaskSubmission& s) {
  // An empty origin marks a local submission, which this test alone never starts unlinked.
  if (s.origin.empty()) return false;
  return std::any_of(s.pack.tasks.begin(), s.pack.tasks.end(),
                     [](const AiTask& t) { return !blank(t.rule) && runs_unattended(t); });
}

bool install_starts_unlinked(const Config& saved, const TaskSubmission& s) {
  // Empty choices stand for the user keeping every same-named item.
  return install_starts_unlinked(saved, s, MergeChoices{});
}

bool install_starts_unlinked(const Config& saved, const TaskSubmission& s, const MergeChoices& choices) {
  // The first test does not depend on the choices, so a pack that meets it stays unlinked at the
  // start whatever is ticked.
  return install_starts_unlinked(s) || submission_starts_unlinked(saved, s, choices);
}

// Falls back from the pack's name to its first task and then to a fixed label for a pack of rules
// only. White space decides only whether the name counts as blank; the name is returned untrimmed.
std::string submission_display_name(const TaskSubmission& s) {
  if (!trim_unicode(s.pack.name).empty()) return s.pack.name;
  if (!s.pack.tasks.empty()) return s.pack.tasks.front().name;
  return "规则条目";
}

std::string submission_source(const TaskSubmission& s) {
  return s.origin.empty() ? std::string(LOCAL_SOURCE_LABEL) : s.origin;
}

// Relies on install_frames being 0 for a pack that has just arrived; install_dialog_frame raises
// it before the first drawing.
bool install_may_replace(const DialogsState& view) { return !view.pending_install || view.install_frames == 0; }

InstallAction install_dialog(AppState& app, DialogsState& view, const TaskSubmission& sub, ImVec2 screen, bool armed) {
  const InstallLayout lay = install_layout(screen.x, screen.y);
  // Worked out anew each frame against the saved settings, the copy that is written on "添加", so a
  // change saved meanwhile shows up.
  const std::vector<std::string> conflicts = install_conflicts(app.saved_config, sub.pack);
  const bool has_links =
      std::any_of(sub.pack.tasks.begin(), sub.pack.tasks.end(), [](const AiTask& t) { return !blank(t.rule); });
  const std::string name = submission_display_name(sub);
  InstallAction act = InstallAction::None;

  // The counter is already 1 in a pack's first frame, so this drops the sizes of the pack before
  // it.
  if (view.install_frames <= 1) g_measured = {};
  FixedWindowLayout layout{.title = TITLE,
                           .size = {lay.width, fitted_height(g_measured.window, CHROME, MIN_HEIGHT, screen.y)},
                           .padding = {14, 10},
                           .focus = true,
                           .stay_in_front = true};
  if (begin_fixed_window(layout)) {
    const DialogKeys keys = dialog_keys();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {GAP, GAP});
    if (dialog_title_bar(TITLE) || keys.escape) act = InstallAction::Cancel;
    const float w = ImGui::GetContentRegionAvail().x;
    const ThemeColors& th = theme();
    {
      Rect row = dialog_row(w);
      Painter p = Painter::current();
      const std::string summary = install_summary(sub.pack);
      // The summary is measured first and shown whole; the name is cut to the room left of it.
      const float sx = row.max.x - text_size(SMALL_TEXT, summary).x;
      p.text({sx, centred_y(row, SMALL_TEXT, summary)}, SMALL_TEXT, th.weak_text, summary);
      bold_text(p, {row.min.x, centred_y(row, 15, name)}, 15, th.strong_text,
                fit_text(15, name, std::max(sx - 8 - row.min.x, 0.0f)));
    }
    if (auto d = trim_unicode(sub.pack.description); !d.empty()) small_text(d, th.weak_text, w);
    small_text(fmt::format("来源 {}", submission_source(sub)), th.weak_text, w);

    // A short list takes its own height and a long one scrolls: with a limit of 394, content of
    // 250 gives 250 and content of 900 gives 394. Before the first measurement it takes the limit.
    const float list_h = g_measured.list > 0 ? std::min(g_measured.list, lay.list_height) : lay.list_height;
    ImGui::BeginChild("install-list", {w, list_h}, false);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {GAP, GAP});
    install_preview_list(Preview{app, sub, view.install_skip_rules, view.install_choices},
                         ImGui::GetContentRegionAvail().x);
    ImGui::PopStyleVar();
    // Read before EndChild, while the cursor is still the list's own. It stands one gap below the
    // last card, hence the GAP taken off.
    g_measured.list = std::max(ImGui::GetCursorPosY() - ImGui::GetCursorStartPos().y - GAP, 1.0f);
    ImGui::EndChild();

    // These boxes come before the links box because a click on one can tick or untick it; in this
    // order the change is drawn in the same frame.
    if (!conflicts.empty()) {
      warning_line("同名项默认保留你的版本：" + joined(conflicts, "、"), w);
      conflict_choice_boxes(app.saved_config, sub, view, w);
    }
    if (has_links) {
      if (!view.install_skip_rules) warning_line("带自动化规则：剪贴板内容命中即触发任务，请确认提示词无误", w);
      skip_links_check_box(view, w);
    }
    // A button's answer replaces the one from Escape or the title bar. Enter comes last and counts
    // only if nothing else was chosen, so Escape wins when both are pressed.
    if (InstallAction b = install_dialog_buttons(w, armed, !conflicts.empty()); b != InstallAction::None) act = b;
    // Enter is "添加", armed as the button is.
    if (keys.enter && armed && act == InstallAction::None) act = InstallAction::Add;
    ImGui::PopStyleVar();
  }
  // Called whether or not the window's content was drawn, since the begin call has to be closed
  // either way.
  g_measured.window = end_fixed_window().content_height;
  return act;
}

void install_dialog_frame(AppState& app, DialogsState& view, ImVec2 screen, FrameRequests& out) {
  if (!view.pending_install) return;
  // The pack is out of DialogsState while it is drawn; only the None case puts it back, so any
  // other outcome closes the dialog.
  TaskSubmission sub = std::move(*view.pending_install);
  view.pending_install.reset();
  // Stops at the top instead of wrapping: at 0 the pack on screen would count as not yet drawn and
  // could be replaced.
  if (view.install_frames < UINT32_MAX) ++view.install_frames;
  // The first frame has no measured sizes and the next ones settle on them, so they follow without
  // waiting for input.
  if (view.install_frames <= 3) out.repaint_now = true;
  const double now = ImGui::GetTime();
  if (view.install_frames == 1) {
    // The arming time runs from the first drawing, not from the pack's arrival.
    view.install_shown_at = now;
    view.install_skip_rules_clicked = false;
  }
  const double waited = now - view.install_shown_at;
  const bool armed = waited >= INSTALL_ARM_SECS;
  // Asks for a frame when the time is up, so that "添加" becomes active without any input. Shown at
  // 10.0 and now 10.25 leaves 0.35 s, so 350 ms; rounding up keeps the frame from coming a
  // fraction too early.
  if (!armed)
    out.repaint_in(std::chrono::milliseconds(static_cast<int64_t>(std::ceil((INSTALL_ARM_SECS - waited) * 1000))));

  switch (install_dialog(app, view, sub, screen, armed)) {
    case InstallAction::None:
      view.pending_install = std::move(sub);
      break;
    case InstallAction::Add:
      // The dialog closes even when saving fails; the toast then carries the error.
      add_submission(app, view, sub);
      break;
    case InstallAction::Cancel:
      cancel_submission(app, sub);
      break;
  }
  // A pack that came while this one was on screen waits in the channel, and its
  // arrival's wake-up is spent: the next frame takes it in.
  if (!view.pending_install) out.repaint_now = true;
}

void cancel_submission(AppState& app, const TaskSubmission& sub) {
  debug_log("任务库提交被用户取消：" + submission_display_name(sub));
  set_toast(app, "已取消添加");
}

void add_submission(AppState& app, DialogsState& view, const TaskSubmission& sub) {
  const std::string name = submission_display_name(sub);
  const bool keep_links = !view.install_skip_rules;
  // A failed save puts both copies back: a later save of something else must not
  // write a pack the user was told was not added.
  Config saved_before = app.saved_config;
  Config edit_before = app.config;
  // Names found only in the pack, judged by the settings before the merge; used at the end to
  // decide whether there is one task to reveal.
  std::vector<std::string> new_tasks;
  for (const AiTask& t : sub.pack.tasks)
    if (std::none_of(saved_before.tasks.begin(), saved_before.tasks.end(),
                     [&](const AiTask& s) { return s.name == t.name; }))
      new_tasks.push_back(t.name);
  // A copy, so the links setting does not end up in the dialog's own choices.
  MergeChoices choices = view.install_choices;
  choices.keep_rule_links = keep_links;
  // Both copies of the settings get the same merge, but the counts in the message come from the
  // saved one.
  const ImportCounts c = merge_library_pack(app.saved_config, sub.pack, choices);
  merge_library_pack(app.config, sub.pack, choices);
  // Without a secret store nothing is written, and the error takes the same way back as a failed
  // save.
  Result<void> saved = app.platform.secret ? save_config(app.saved_config, *app.platform.secret)
                                           : Result<void>(fail("没有可用的密钥存储"));
  if (!saved) {
    app.saved_config = std::move(saved_before);
    app.config = std::move(edit_before);
    set_toast(app, "添加失败: " + saved.error().message);
    debug_log("任务库添加失败：" + saved.error().full_text());
    return;
  }
  // Only after a successful save, so the shared state never receives a pack that was rolled back.
  apply_config_to_shared(*app.shared, app.saved_config);

  std::vector<std::string> parts;
  if (c.tasks_added) parts.push_back(fmt::format("新增 {} 个任务", c.tasks_added));
  if (c.tasks_replaced) parts.push_back(fmt::format("覆盖 {} 个同名任务", c.tasks_replaced));
  // Existing less replaced is what the user kept: 3 existing and 1 replaced read "保留 2 个你的同名任务".
  if (c.tasks_existing > c.tasks_replaced)
    parts.push_back(fmt::format("保留 {} 个你的同名任务", c.tasks_existing - c.tasks_replaced));
  if (c.rules_added) parts.push_back(fmt::format("新增 {} 条规则", c.rules_added));
  if (c.rules_replaced) parts.push_back(fmt::format("覆盖 {} 条同名规则", c.rules_replaced));
  if (c.rules_existing > c.rules_replaced)
    parts.push_back(fmt::format("保留 {} 条你的同名规则", c.rules_existing - c.rules_replaced));
  if (!keep_links) parts.push_back("未挂接规则");
  // Two new tasks with links skipped from a pack X give "已添加「X」：新增 2 个任务，未挂接规则".
  const std::string message = fmt::format("已添加「{}」：{}", name, joined(parts, "，"));
  set_toast(app, message);
  if (app.platform.notify) show_toast(*app.platform.notify, "已添加到 Vorrel", message);
  debug_log("任务库添加完成（来源 " + sub.origin + "）：" + message);

  // Open windows show what came in, as they do after their own "＋" buttons; with
  // several new tasks there is no one to pick, so the list stays as it was.
  if (app.history.tasks_open && new_tasks.size() == 1 && view.reveal_installed_task)
    view.reveal_installed_task(new_tasks[0]);
  // Rules that were only replaced do not scroll the window. The callback is tested first because
  // calling an empty std::function throws.
  if (c.rules_added > 0 && app.rules_open && view.scroll_rules_to_end) view.scroll_rules_to_end();
}

}  // namespace vorrel
