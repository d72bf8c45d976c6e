// Page "大模型 API": one card per model configuration with its preset, protocol,
// endpoint, key, models, the model-list fetch, the connection test and the balance row.
#include <fmt/format.h>

#include <algorithm>

#include "app/runs/balance.h"
#include "app/state/app_state.h"
#include "app/views/settings/controls.h"
#include "app/views/settings/model_jobs.h"
#include "app/views/settings/settings.h"
#include "base/text.h"
#include "config/presets.h"
#include "ui/widgets/status_text.h"
#include "ui/widgets/util.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

constexpr float FIELD_WIDTH = 240;
constexpr float COMBO_WIDTH = 96;
// Limits the error text beside the test button; the uncut text is handed to status_text as its
// last argument.
constexpr size_t TEST_ERROR_CHARS = 40;

// The host of the Anthropic API, named in the page's hint.
constexpr const char* ANTHROPIC_HOST = "api.anthropic.com";

// The card being drawn: where its rows end (screen x) and where its grid's controls
// start (window x), for the rows that wrap.
struct CardRow {
  // draw_model_config_card sets both fields before it draws a card's rows. field_width and the
  // beside calls read them, so a row drawn before that would wrap by the previous card's measures.
  float right = 0;
  float grid_x = 0;
} g_card;

std::string_view protocol_label(ApiProtocol p) { return p == ApiProtocol::Anthropic ? "Anthropic" : "OpenAI 兼容"; }

// Fields are never wider than what the card's row leaves after `reserve` points, nor,
// when that is little, narrower than `floor` points or the row: what follows them then
// goes to the next line.
float field_width(float reserve, float floor = 120) {
  // With 300 points left and a reserve of 60 the field gets 240. With 150 left, 90 would be under
  // the floor, so it gets 120. With 80 left the lower bound drops to 80, the whole rest of the
  // row. Both floors in use stay below FIELD_WIDTH, as std::clamp needs its lower bound not to
  // exceed the upper one.
  const float avail = g_card.right - ImGui::GetCursorScreenPos().x;
  return std::clamp(avail - reserve, std::min(floor, avail), FIELD_WIDTH);
}

// The current entry is found by address, so `matched` has to point into the list that
// provider_presets() gives; a copy of a preset would never show as selected. Null selects no
// entry.
void model_preset_combo(ModelConfig& m, const ProviderPreset* matched) {
  for (const ProviderPreset& preset : provider_presets()) {
    if (combo_entry(preset.name, matched == &preset)) apply_preset(m, preset);
  }
}

void model_protocol_combo(ModelConfig& m) {
  // Kept because m.protocol is overwritten before switch_preset_protocol runs, which gets the new
  // protocol in `m` and the old one as its argument.
  const ApiProtocol before = m.protocol;
  for (ApiProtocol p : {ApiProtocol::Openai, ApiProtocol::Anthropic}) {
    if (combo_entry(protocol_label(p), m.protocol == p)) {
      m.protocol = p;
      switch_preset_protocol(m, before);
    }
  }
}

void draw_model_config_editor(ModelConfig& m, size_t index, SettingsRequests& req) {
  const int64_t id = static_cast<int64_t>(index);
  // The combo boxes and the delete button go to the next line when the name would
  // be left too narrow; the name then takes the rest of its line.
  const float total = g_card.right - ImGui::GetCursorScreenPos().x;
  // 300 points are set aside for the label, both combo boxes and the button. A total of 500 leaves
  // a name field of 200. A total of 360 would leave 60, which is under 80, so only 50 are set
  // aside and the field gets 310, pushing the rest to the next line.
  float name_w = std::max(total - 300, 24.0f);
  if (name_w < 80) name_w = std::max(total - 50, 24.0f);
  form_label("名称");
  ImGui::SameLine(0, 8);
  const float line_x = ImGui::GetCursorPosX();
  text_field("model-name", id, m.name, name_w);
  // Asks for room for both combo boxes, the button and two gaps at once, 2 * 96 + 8 + 26 + 8 =
  // 234, so that the group moves down together. The later calls test one control each, for cards
  // too narrow even for the group.
  beside(2 * COMBO_WIDTH + 8 + 26 + 8, line_x, g_card.right);
  const ProviderPreset* matched = find_preset(m);
  combo_box("model-preset", id, matched ? matched->name : "自定义", COMBO_WIDTH,
            "套用服务商的 Base URL / 模型模板，\nBase URL 按当前协议取该服务商对应的端点；\nAPI Key "
            "需填自己的（预设只给格式提示）",
            [&] { model_preset_combo(m, matched); });
  beside(COMBO_WIDTH, line_x, g_card.right);
  combo_box("model-protocol", id, protocol_label(m.protocol), COMBO_WIDTH, {}, [&] { model_protocol_combo(m); });
  beside(26, line_x, g_card.right);
  ImGui::PushID(static_cast<int>(index));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (ImGui::GetFrameHeight() - 22) / 2);
  // Only noted here: `m` refers into the vector of models, so erasing it now would leave the rest
  // of this card drawing a dead element. apply_settings_requests does it after the drawing.
  if (danger_icon_button(Icon::Trash, 26, 22, "删除该配置").clicked) req.delete_config_index = index;
  ImGui::PopID();
}

void base_url_row(AppState& app, ModelConfig& m, size_t index) {
  text_field("model-base-url", static_cast<int64_t>(index), m.base_url, field_width(60));
  if (const ProviderPreset* preset = find_preset(m)) {
    ImGui::SameLine(0, 8);
    ImGui::PushID(static_cast<int>(index));
    if (link_text("官网", "model-site", preset->website) && app.platform.shell)
      open_url(*app.platform.shell, preset->website);
    ImGui::PopID();
  }
}

void api_key_row(AppState& app, SettingsViewState& view, ModelConfig& m, size_t index) {
  const ProviderPreset* preset = find_preset(m);
  ImGui::PushID(static_cast<int>(index));
  // The key is masked; no text of this card quotes it.
  masked_text_field("##model-api-key", preset ? preset->key_hint : std::string_view(), m.api_key, field_width(0));
  // Must follow the key field directly, as the rectangle is that of the last item drawn.
  Painter::note_hit({ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, "model-api-key", static_cast<int64_t>(index));
  ImGui::PopID();
  beside(button_width("获取模型"), g_card.grid_x, g_card.right);
  const bool fetching = view.model_list_fetching.count(index) != 0;
  if (push_button(
          "获取模型", "model-fetch", static_cast<int64_t>(index), !fetching,
          "拉取该服务商的模型列表，之后「文本模型 / 视觉模型」\n可从列表里直接选；测的是当前编辑中的值，无需先保存"))
    start_model_list_fetch(app, view, index, m);
  // Looked up again instead of using `fetching`: the click above may just have put the job in
  // flight, or failed to start it, and the status should tell so in this same frame.
  if (view.model_list_fetching.count(index)) {
    beside(label_width("获取中…") + ImGui::GetTextLineHeight() + 4, g_card.grid_x, g_card.right);
    status_text(StatusKind::Busy, "获取中…");
  } else if (auto it = view.model_lists.find(index); it != view.model_lists.end()) {
    const std::string text = it->second ? fmt::format("√ {} 个模型", it->second->size()) : "× 获取失败";
    beside(label_width(text), g_card.grid_x, g_card.right);
    if (it->second) {
      status_text(StatusKind::Ok, text, join(*it->second, "\n"));
    } else {
      status_text(StatusKind::Failed, text, it->second.error().full_text());
    }
  }
}

void model_field_row(SettingsViewState& view, std::string& field, size_t index, std::string_view salt) {
  const int64_t id = static_cast<int64_t>(index);
  auto it = view.model_lists.find(index);
  // Points into view.model_lists, which stays unchanged while this row is drawn. A failed fetch
  // and an empty list both give null, and then the row has no picker.
  const std::vector<std::string>* ids =
      it != view.model_lists.end() && it->second && !it->second->empty() ? &*it->second : nullptr;
  // A model id is short: its field gives way to the picker beside it first.
  text_field(salt, id, field, field_width(ids ? 36 : 0, 60));
  if (!ids) return;
  beside(28, g_card.grid_x, g_card.right);
  // The pick is held back until the list is drawn, so that each entry is compared with the same
  // field value and the selection mark cannot move halfway through.
  std::optional<std::string> picked;
  combo_box(std::string(salt) + "-pick", id, "", 28, "从「获取模型」拉到的列表里选", [&] {
    for (const std::string& model : *ids) {
      if (combo_entry(model, model == field)) picked = model;
    }
  });
  if (picked) field = *picked;
}

void test_config_button(AppState& app, SettingsViewState& view, const ModelConfig& m, size_t index) {
  const bool running = view.config_tests_running.count(index) != 0;
  if (push_button("测试", "model-test", static_cast<int64_t>(index), !running,
                  "用「文本模型」发一条最小请求，验证配置是否可用\n测的是当前编辑中的值，无需先保存"))
    start_config_test(app, view, index, m);
  // After the button the cursor already stands at the start of the next line, which makes this the
  // x to wrap to.
  const float line_x = ImGui::GetCursorPosX();
  if (view.config_tests_running.count(index)) {
    ImGui::SameLine(0, 8);
    status_text(StatusKind::Busy, "测试中…");
  } else if (auto it = view.config_test_results.find(index); it != view.config_test_results.end()) {
    // The pair's first member is true for a failure, as apply_config_test stores it.
    const auto& [failed, text] = it->second;
    // The width is measured on exactly the text drawn below, mark and cut included; otherwise the
    // choice of line would not fit what is drawn.
    beside(label_width(failed ? "× " + cut_chars(text, TEST_ERROR_CHARS) : "√ " + text), line_x, g_card.right);
    if (failed) {
      status_text(StatusKind::Failed, "× " + cut_chars(text, TEST_ERROR_CHARS), text);
    } else {
      status_text(StatusKind::Ok, "√ " + text);
    }
  }
}

void balance_option_row(AppState& app, ModelConfig& m, size_t index, SettingsRequests& req) {
  ImGui::PushID(static_cast<int>(index));
  // Unticking also counts as a change of the box, hence the second condition: only switching the
  // option on asks for a balance.
  if (check_box("查询余额", m.query_balance, fmt::format("model-balance/{}", index),
                "勾选后立即查询一次，之后每次任务执行完 5 "
                "秒再查一次；\n余额显示在这里和主窗口标题栏（后面的刷新按钮可随时手动查）") &&
      m.query_balance)
    req.balance_request = m;
  if (m.query_balance) {
    ImGui::SameLine(0, 8);
    // Balances are keyed by the configuration's name, not by the card's index, so a renamed card
    // no longer finds its earlier result. A known result is looked for before a running query, so
    // the old balance stays visible during a refresh.
    if (auto it = app.balances.find(m.name); it != app.balances.end()) {
      const BalanceEntry& e = it->second;
      if (e.result) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(MonoClock::now() - e.received_at).count();
        status_text(StatusKind::Normal, format_balance(*e.result), format_relative_time(secs));
      } else {
        status_text(StatusKind::Failed, "× 查询失败", e.result.error().full_text());
      }
    } else if (app.balance_jobs.count(m.name)) {
      status_text(StatusKind::Weak, "查询中…");
    } else {
      status_text(StatusKind::Weak, "未查询");
    }
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (ImGui::GetFrameHeight() - 22) / 2);
    if (icon_button(Icon::Refresh, 26, 22, "立即查询余额").clicked) req.balance_request = m;
  }
  ImGui::PopID();
}

void draw_model_config_card(AppState& app, SettingsViewState& view, ModelConfig& m, size_t index,
                            SettingsRequests& req) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The card's frame needs the height of its content, which is known only after drawing it. The
  // rows therefore go to channel 1 first and the background to channel 0 afterwards; the merge
  // puts channel 0 underneath.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushID(static_cast<int>(index));
  ImGui::BeginGroup();
  // The item spacing follows each item, so it is taken off: with the settings window's spacing of
  // 8 the dummy is 2 high and the padding comes to 10.
  ImGui::Dummy({width, 10 - ImGui::GetStyle().ItemSpacing.y});
  ImGui::Indent(14);
  ImGui::PushItemWidth(width - 28);
  ImGui::BeginGroup();
  // A dummy without height that holds the inner group at full width, the card less 14 points on
  // either side, however short its rows are.
  ImGui::Dummy({width - 28, 0});
  const GridRows grid = grid_rows({"Base URL", "API Key", "文本模型", "视觉模型"});
  g_card.right = top.x + width - 14;
  // Has to match the grid's own layout, the label column and then 12 points, so that wrapped
  // controls line up with the first one of their row.
  g_card.grid_x = ImGui::GetCursorPosX() + grid.label_width + 12;
  draw_model_config_editor(m, index, req);
  ImGui::PushID("cfg-model");
  ImGui::PushID(static_cast<int>(index));
  grid.row("Base URL");
  base_url_row(app, m, index);
  grid.row("API Key");
  api_key_row(app, view, m, index);
  grid.row("文本模型");
  model_field_row(view, m.model, index, "model-text");
  grid.row("视觉模型");
  model_field_row(view, m.vision_model, index, "model-vis");
  ImGui::PopID();
  ImGui::PopID();
  test_config_button(app, view, m, index);
  // The balance row appears only for an endpoint that preset_balance_url has an answer for.
  if (preset_balance_url(m.base_url)) balance_option_row(app, m, index, req);
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  ImGui::Unindent(14);
  ImGui::Dummy({width, 10 - ImGui::GetStyle().ItemSpacing.y});
  ImGui::EndGroup();
  ImGui::PopID();
  // Reads the outer group's rectangle, so no item may come between EndGroup and this line.
  const ImVec2 bottom = ImGui::GetItemRectMax();
  dl->ChannelsSetCurrent(0);
  Painter p = Painter::current();
  const Rect frame{top, {top.x + width, bottom.y}};
  p.rect_filled(frame, theme().panel_fill, 6);
  p.draw_list()->AddRect(frame.min, frame.max, theme().window_border, 6);
  dl->ChannelsMerge();
  ImGui::Dummy({0, 10 - ImGui::GetStyle().ItemSpacing.y});
}

}  // namespace

void model_api_page(AppState& app, SettingsViewState& view, SettingsRequests& req) {
  section_heading("大模型 API（可配置多套，Agent按需选用）");
  std::vector<ModelConfig>& models = app.config.models;
  if (models.empty()) weak_text("尚无配置，点击下方「添加配置」");
  // Each card holds a reference into `models`, so nothing drawn in this loop may add or remove
  // elements. Adding and deleting both go through `req`.
  for (size_t i = 0; i < models.size(); ++i) draw_model_config_card(app, view, models[i], i, req);
  if (push_button("＋ 添加配置", "add-config")) req.add_config_clicked = true;
  weak_text(fmt::format("「预设」一键套用服务商模板（Base URL 按当前协议取该服务商的端点），套用后填上自己的 API Key "
                        "即可；其余服务商可手填——OpenAI 兼容：通义 / Ollama 等，Anthropic：{}",
                        ANTHROPIC_HOST),
            false, true);
}

}  // namespace vorrel
