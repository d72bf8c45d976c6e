/*
 * Draws the window that edits the automation rules of the working config, one card per rule, and
 * carries out what was clicked. A frame first compares the rules with the saved config and gathers
 * names and usage, then draws the cards, whose fields edit the rules in place. Buttons only fill a
 * request record, applied after the window has ended, so the list keeps its size while cards are
 * drawn. A delete is held back until its question is answered. Heights measured in one frame size
 * the window and its list in the next.
 */
#include "app/views/rules/rules_win.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <map>

#include "app/state/app_state.h"
#include "app/state/config_writes.h"
#include "base/text.h"
#include "clip/rules.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/dialog_keys.h"
#include "ui/widgets/fixed_window.h"
#include "ui/widgets/list_row.h"
#include "ui/widgets/text_field.h"

namespace vorrel {

namespace {

constexpr const char* EMPTY_TEXT =
    "暂无规则：点击「＋ "
    "添加规则」新建，或点「内置」补加内置规则\n规则需要被任务挂接（任务卡片的「规则」下拉）才会触发，"
    "挂接的任务停用后也不触发";
constexpr const char* PATTERN_HINT = "留空 = 全部内容；文件类按路径匹配，如 (?i)\\.pdf$";

// Facts worked out once per frame before the cards are drawn. changed and usage run parallel to
// auto_rules by index, so they hold only until the requests change the list; the next frame builds
// them anew.
struct Frame {
  std::vector<bool> changed;
  bool any_changed = false;
  bool builtin_done = false;
  std::set<std::string> duplicates;
  std::vector<RuleUsage> usage;
  bool scroll_to_end = false;
};

// Edits a clamped copy and writes it back only on a real change. A stored cooldown of 5000 shows
// as 3600 but stays 5000 until the user drags it, so merely opening the window never marks a rule
// as unsaved.
bool drag_u64(const char* id, uint64_t& value, uint64_t lo, uint64_t hi, std::string_view hover) {
  ImGui::SetNextItemWidth(80);
  uint64_t v = std::clamp(value, lo, hi);
  const bool changed =
      ImGui::DragScalar(id, ImGuiDataType_U64, &v, 1.0f, &lo, &hi, "%llu", ImGuiSliderFlags_AlwaysClamp);
  tooltip(ImGui::IsItemHovered(), hover);
  Painter::note_hit({ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, id, 0);
  if (changed) value = v;
  return changed;
}

// The card's height is known only after its contents are laid out, yet its background must lie
// beneath them. The contents therefore go to draw channel 1 first, the background to channel 0
// afterwards, and the merge puts channel 0 underneath.
void rule_card(AutoRule& rule, size_t i, const Frame& f, RulesWindowRequests& req) {
  const ImGuiStyle& st = ImGui::GetStyle();
  // An index beyond the comparison counts as unsaved, which also keeps the lookup in range.
  const bool unsaved = i >= f.changed.size() || f.changed[i];
  const float card_w = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  // The index sets the cards' controls apart: the drag fields use the same ids on every card.
  ImGui::PushID(static_cast<int>(i));
  ImGui::SetCursorScreenPos({top.x + 14, top.y + 10});
  ImGui::BeginGroup();
  const float w = card_w - 28, s = st.ItemSpacing.x;
  const int64_t item = static_cast<int64_t>(i);

  // The name field takes what the row leaves over: 42 for the label, the copy button, 28 for the
  // trash icon, 62 for the unsaved mark if shown, and one gap between neighbours. With w 572, a 40
  // wide copy button and gaps of 8, an unsaved rule gets 572 - 42 - 40 - 28 - 62 - 32 = 368; a
  // saved one has three gaps and gets 438.
  const float copy_w = text_button_width("复制");
  const float mark_w = unsaved ? 62 : 0;
  const float k = unsaved ? 4 : 3;
  form_label("名称");
  ImGui::SameLine();
  text_field("rule-name", rule.name, "", std::max(w - 42 - copy_w - 28 - mark_w - k * s, 60.0f), item);
  if (unsaved) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_label("● 未保存", WARNING_ORANGE);
  }
  ImGui::SameLine();
  if (text_button("复制", std::nullopt, "以此规则为模板新建（副本无任务引用，不会触发）", true, item).clicked)
    req.copy_rule = i;
  ImGui::SameLine();
  // The icon is 22 high, so it moves down by half of what the frame height has over that to sit
  // centred in the row.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (ImGui::GetFrameHeight() - 22) / 2);
  if (danger_icon_button(Icon::Trash, 28, 22, "删除规则").clicked) req.delete_rule = i;
  Painter::note_hit({ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, "rule-delete", item);

  form_label("正则");
  ImGui::SameLine();
  text_field("rule-pattern", rule.pattern, PATTERN_HINT, w - 42 - s, item);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
  if (!rule.name.empty() && f.duplicates.count(rule.name))
    text_label("⚠ 规则名重复：匹配时按顺序只会命中第一条", WARNING_ORANGE, true);
  if (auto warning = pattern_warning(rule.pattern)) text_label(*warning, WARNING_ORANGE, true);
  ImGui::PopTextWrapPos();

  ImGui::AlignTextToFramePadding();
  text_label("最大字符", theme().text);
  ImGui::SameLine();
  drag_u64("##max_chars", rule.max_chars, MAX_CHARS_MIN, MAX_CHARS_MAX,
           "文本超过该长度不触发（防误触发长文档；仅文本类生效）");
  ImGui::SameLine(0, 8);
  text_label("冷却秒", theme().text);
  ImGui::SameLine();
  drag_u64("##cooldown", rule.cooldown_secs, COOLDOWN_MIN, COOLDOWN_MAX, "同一内容在该时长内不重复触发");
  ImGui::SameLine(0, 8);
  check_box("确认执行", rule.confirm,
            "勾选：命中后弹出快速执行窗口（预选挂接的任务），点击才执行\n不勾选：命中即直接执行", item);
  ImGui::SameLine();
  text_label(rule_usage_text(i < f.usage.size() ? f.usage[i] : RuleUsage{}), theme().weak_text);
  ImGui::EndGroup();
  ImGui::PopID();
  // The last item is now the whole group, so its bottom edge includes the warning lines, which
  // come and go with the rule's contents.
  const float bottom = ImGui::GetItemRectMax().y + 10;
  dl->ChannelsSetCurrent(0);
  const Rect card{top, {top.x + card_w, bottom}};
  Painter p = Painter::current();
  p.rect_filled(card, theme().panel_fill, 0);
  p.rect_stroke_inside(card, unsaved ? WARNING_ORANGE : theme().window_border, 1);
  dl->ChannelsMerge();
  // Goes back to the corner and submits the card as a single item of its full size, so the layout
  // continues below the border and not below the last text.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy({card_w, card.height()});
}

// Returns the height of the contents in the list's own coordinates, independent of scrolling; the
// caller stores it to size the list in the next frame.
float rule_list(AppState& app, const Frame& f, RulesWindowRequests& req) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 8});
  std::vector<AutoRule>& rules = app.config.auto_rules;
  if (rules.empty()) {
    ImGui::PushTextWrapPos(0);
    text_label(EMPTY_TEXT, theme().weak_text, true);
    ImGui::PopTextWrapPos();
  }
  for (size_t i = 0; i < rules.size(); ++i) rule_card(rules[i], i, f, req);
  ImGui::PopStyleVar();
  // Runs after the last card, so the end of the list, where new rules are appended, comes into
  // view.
  if (f.scroll_to_end) ImGui::SetScrollHereY(1.0f);
  return ImGui::GetCursorPosY();
}

// Removes the rule from the saved config first and from the working copy only if that succeeded. A
// failed write thus leaves the rule in the window, as the toast says.
void delete_rule(AppState& app, size_t i) {
  std::vector<AutoRule>& rules = app.config.auto_rules;
  if (i >= rules.size()) return;
  // Copied because the toast after the erase still needs the name.
  const std::string name = rules[i].name;
  // The two lists may differ in order and length, so the saved rule's index j is looked up rather
  // than taken to be i. A rule without a counterpart was not saved yet, and only the working copy
  // changes.
  const auto pairs = saved_counterparts(rules, app.saved_config.auto_rules);
  if (pairs[i]) {
    const size_t j = *pairs[i];
    auto written =
        change_saved_config(app, [j](Config& c) { c.auto_rules.erase(c.auto_rules.begin() + static_cast<long>(j)); });
    if (!written) {
      set_toast(app, fmt::format("删除规则「{}」未能保存，规则仍在: {}", name, written.error().full_text()));
      return;
    }
  }
  rules.erase(rules.begin() + static_cast<long>(i));
  set_toast(app, fmt::format("已删除规则「{}」", name));
}

// A delete asks first; the answer becomes this frame's request.
void delete_question(AppState& app, RulesWindowState& st, RulesWindowRequests& req) {
  std::vector<AutoRule>& rules = app.config.auto_rules;
  // Takes the request out of req, so that nothing is deleted in this frame unless the answer below
  // puts it back. An index past the end is dropped.
  if (auto i = std::exchange(req.delete_rule, std::nullopt); i && *i < rules.size()) {
    // Set only when no question is up yet; a question already showing just changes its subject.
    if (!st.delete_question) st.question_opening = true;
    st.delete_question = {*i, rules[*i].name};
  }
  if (!st.delete_question) return;
  const auto& [index, name] = *st.delete_question;
  const std::string text = fmt::format("删除规则「{}」？删除立即写入配置，不能撤销。", name);
  const DialogAnswer a = question_dialog({.window_title = "删除规则",
                                          .title = "删除规则",
                                          .text = text,
                                          .yes_label = "删除",
                                          .opening = std::exchange(st.question_opening, false)});
  // The list may have changed under the question: only the rule asked about goes.
  if (a == DialogAnswer::Yes && index < rules.size() && rules[index].name == name) req.delete_rule = index;
  // Comes last because name refers into the stored question. Without an answer the question stays
  // for the next frame.
  if (a != DialogAnswer::None) st.delete_question.reset();
}

}  // namespace

// Only enabled tasks are counted in the main number: 3 tasks with 2 enabled read as 2 plus 1
// disabled, while 3 with none enabled get the line saying that the rule does not fire.
std::string rule_usage_text(RuleUsage u) {
  if (u.tasks == 0) return "无任务引用 · 不触发";
  if (u.enabled == 0) return "引用的任务都已停用 · 不触发";
  if (u.enabled < u.tasks) return fmt::format("被 {} 个任务引用（另有 {} 个已停用）", u.enabled, u.tasks - u.enabled);
  return fmt::format("被 {} 个任务引用", u.enabled);
}

// Gives one entry per rule in list order. Tasks refer to a rule by name, so rules that share a
// name each show the same counts.
std::vector<RuleUsage> rule_usage(const Config& config) {
  std::vector<RuleUsage> out;
  for (const AutoRule& r : config.auto_rules) {
    RuleUsage u;
    for (const AiTask& t : config.tasks) {
      if (t.rule != r.name) continue;
      ++u.tasks;
      u.enabled += t.enabled ? 1 : 0;
    }
    out.push_back(u);
  }
  return out;
}

// Counts the names first, then keeps those above one: A, B, A gives only A, listed once.
std::set<std::string> duplicate_rule_names(const std::vector<AutoRule>& rules) {
  std::map<std::string, int> count;
  for (const AutoRule& r : rules)
    if (!r.name.empty()) ++count[r.name];
  std::set<std::string> out;
  for (const auto& [name, n] : count)
    if (n > 1) out.insert(name);
  return out;
}

// Compares names only: an edited built-in rule still counts as present, a renamed one as missing.
// The early return keeps the button for adding them enabled on an empty list.
bool builtin_complete(const std::vector<AutoRule>& rules) {
  if (rules.empty()) return false;
  for (const AutoRule& b : default_auto_rules()) {
    if (std::none_of(rules.begin(), rules.end(), [&](const AutoRule& r) { return r.name == b.name; })) return false;
  }
  return true;
}

// Blank is tested first because an empty pattern stands for all content and needs no compile
// check.
std::optional<std::string> pattern_warning(const std::string& pattern) {
  if (trim_unicode(pattern).empty()) return std::nullopt;
  auto err = rule_pattern_error(pattern);
  if (!err) return std::nullopt;
  return fmt::format("⚠ 正则非法：{}", *err);
}

// Ends at the latest after one more try than there are rules. With X and X 2 present, a copy of X
// becomes X 3, and a copy of X 2 becomes X 2 2.
std::string copy_rule_name(const std::vector<AutoRule>& rules, const std::string& name) {
  for (size_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} {}", name, n);
    if (std::none_of(rules.begin(), rules.end(), [&](const AutoRule& r) { return r.name == candidate; }))
      return candidate;
  }
}

void rules_window_frame(AppState& app, RulesViewState& view) {
  // Starts empty each frame, so a click is acted on once.
  RulesWindowRequests req;
  RulesWindowState& st = view.rules_window;
  Frame f;
  f.scroll_to_end = std::exchange(st.scroll_to_end, false);
  f.changed = same_items_unordered(app.config.auto_rules, app.saved_config.auto_rules);
  f.any_changed = std::find(f.changed.begin(), f.changed.end(), true) != f.changed.end();
  f.builtin_done = builtin_complete(app.config.auto_rules);
  f.duplicates = duplicate_rule_names(app.config.auto_rules);
  f.usage = rule_usage(app.config);

  const ImVec2 vp = ImGui::GetMainViewport()->WorkSize;
  const float height = fitted_window_height(vp.y, st.content_height);
  // True if the previous frame did not draw the window. Closing resets drawn_frame to -1, so a
  // reopening in the very next frame is noticed too.
  const bool opening = st.drawn_frame + 1 != ImGui::GetFrameCount();
  st.drawn_frame = ImGui::GetFrameCount();
  if (opening) request_field_focus(RULES_WINDOW_ID);
  // The flag was set when the rule was appended in an earlier frame, hence the last index. It is
  // cleared even if the list is empty by now.
  if (std::exchange(st.focus_new_name, false) && !app.config.auto_rules.empty())
    request_field_focus(RULES_WINDOW_ID, "rule-name", static_cast<int64_t>(app.config.auto_rules.size() - 1));
  FixedWindowLayout layout{.title = RULES_WINDOW_ID,
                           .size = {vp.x - 32, height},
                           .padding = {10, 0},
                           .focus = std::exchange(st.raise, false)};
  if (begin_fixed_window(layout)) {
    const DialogKeys keys = dialog_keys();
    std::vector<TitleButton> b{
        f.any_changed ? TitleButton{.label = "保存全部 ●", .color = WARNING_ORANGE} : TitleButton{.label = "保存全部"},
        {.label = "＋ 添加规则"},
        {.label = "内置", .hover_text = "补加尚未存在的内置规则（URL / 邮箱 / PDF 文件）", .enabled = !f.builtin_done},
    };
    req.close = window_title_bar("自动化规则", b) || keys.escape;
    req.save_all = b[0].clicked;
    req.add_rule = b[1].clicked;
    req.add_builtin = b[2].clicked;
    // Everything above the list has been placed here, so above is the height of the title part.
    const float above = ImGui::GetCursorPosY();
    // The list is as high as its contents were last frame, at least 120 and at most the room left.
    // With height 500, above 40 and spacing 8, 452 is left: contents of 700 are cut to 452 and
    // scroll, contents of 90 get 120.
    const float p_avail = std::max(height - above - ImGui::GetStyle().ItemSpacing.y, 160.0f);
    const float list_h = std::min(std::max(st.pane_height, 120.0f), p_avail);
    ImGui::BeginChild("rules-list", {0, list_h});
    const float measured = rule_list(app, f, req);
    ImGui::EndChild();
    const float pane_before = st.pane_height, content_before = st.content_height;
    if (measured > 0) st.pane_height = measured;
    st.content_height = above + measured;
    // This frame still used the old heights, so a changed measure asks for another one; otherwise
    // the window would keep the wrong size until the next input.
    if ((measure_changed(pane_before, st.pane_height) || measure_changed(content_before, st.content_height)) && app.ctx)
      app.ctx->request_repaint();
  }
  // Called whether or not the window was begun as visible.
  end_fixed_window();
  delete_question(app, view.rules_window, req);
  apply_rules_requests(app, view, req);
}

// Additions only append, so the copy and delete indexes collected while drawing still fit. The
// delete follows them because it shifts the rules behind it, and the save comes after all list
// changes.
void apply_rules_requests(AppState& app, RulesViewState& view, const RulesWindowRequests& req) {
  std::vector<AutoRule>& rules = app.config.auto_rules;
  if (req.add_rule) {
    rules.push_back(AutoRule{NEW_RULE_NAME, "", 2000, 60, false});
    view.rules_window.scroll_to_end = true;
    view.rules_window.focus_new_name = true;
  }
  if (req.add_builtin) {
    for (const AutoRule& b : default_auto_rules()) {
      // Skips names already in the list, so repeated clicks add nothing twice and edited built-in
      // rules are left as they are.
      if (std::none_of(rules.begin(), rules.end(), [&](const AutoRule& r) { return r.name == b.name; }))
        rules.push_back(b);
    }
    view.rules_window.scroll_to_end = true;
  }
  if (req.copy_rule && *req.copy_rule < rules.size()) {
    // A copy by value: appending a reference into the list's own storage would be fragile once the
    // name has to differ and the vector grows.
    AutoRule copy = rules[*req.copy_rule];
    copy.name = copy_rule_name(rules, copy.name);
    rules.push_back(std::move(copy));
    view.rules_window.scroll_to_end = true;
  }
  if (req.delete_rule) delete_rule(app, *req.delete_rule);
  if (req.save_all) {
    if (auto r = save_working_config(app); !r)
      set_toast(app, "保存失败: " + r.error().full_text());
    else
      set_toast(app, "规则已保存");
  }
  if (req.close) {
    app.rules_open = false;
    view.rules_window.drawn_frame = -1;
  }
}

}  // namespace vorrel
