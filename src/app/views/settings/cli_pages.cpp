// Pages "内嵌 Agent" and "本地 CLI": the agent's model, steps and retries; where the
// two command-line programs are and which model configuration each is given.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

#include "ai/cli/discovery.h"
#include "app/state/app_state.h"
#include "app/threads/clip_consumer.h"
#include "app/views/settings/cli_status.h"
#include "app/views/settings/controls.h"
#include "app/views/settings/settings.h"
#include "base/text.h"
#include "ui/widgets/status_text.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

// Caps before narrowing: 3000000000 shows as 2147483647, where a bare cast would turn negative.
int shown_int(uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT_MAX)); }

// The field stores the configuration's name, and an empty field means the default.
void agent_model_combo(std::string& agent_model, const std::vector<std::string>& names) {
  if (combo_entry("默认", agent_model.empty())) agent_model.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    // The index goes into the id, so two configurations of the same name remain separate entries.
    ImGui::PushID(static_cast<int>(i));
    if (combo_entry(names[i], agent_model == names[i])) agent_model = names[i];
    ImGui::PopID();
  }
}

// Lists only what the program can use. A name chosen earlier that is filtered out here stays in
// the field until another entry is picked.
void cli_model_combo(std::string& field, const std::vector<CliChoice>& choices, bool needs_anthropic) {
  if (combo_entry("CLI 自身", field.empty())) field.clear();
  for (size_t i = 0; i < choices.size(); ++i) {
    const CliChoice& c = choices[i];
    if (needs_anthropic && !c.is_anthropic) continue;
    ImGui::PushID(static_cast<int>(i));
    if (combo_entry(c.name, field == c.name)) field = c.name;
    ImGui::PopID();
  }
}

// A weak label in a fixed box 70 wide, one control high.
void row_label(std::string_view text) {
  // Painted by hand, so the text is centred in the row: with a height of 24 and text 16 high it
  // starts 4 lower. The dummy item then claims the full box, which lines up the controls of all
  // rows.
  const float h = ImGui::GetFrameHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string shown = fit_text(BODY_TEXT, text, 70);
  const ImVec2 sz = text_size(BODY_TEXT, shown);
  Painter::current().text({at.x, at.y + (h - sz.y) / 2}, BODY_TEXT, theme().weak_text, shown);
  ImGui::Dummy({70, h});
  ImGui::SameLine(0, 8);
}

// Writes to path only when a file was picked; without a dialog service it does nothing.
void browse_for(AppState& app, std::string& path) {
  if (!app.platform.file_dialog) return;
  // No title and no filter: the program may be any file. Cancelled: nothing changes.
  auto picked = [&] {
    // Lives only inside this lambda, so the scope has ended before the result is handled.
    const NativeDialogScope open(*app.shared);
    return app.platform.file_dialog->open_file({});
  }();
  if (!picked) {
    set_toast(app, "无法打开文件对话框: " + picked.error().full_text());
  } else if (*picked) {
    path = (*picked)->string();
  }
}

// Draws two lines for one program: its path with status, then its model with status. Edits go
// straight into path and model.
void cli_rows(AppState& app, const CliRow& row, std::string& path, std::string& model,
              const std::vector<CliChoice>& choices, float path_width) {
  // Takes both ends of the name because a string_view need not end in a zero.
  ImGui::PushID(row.name.data(), row.name.data() + row.name.size());
  // Worked out before the field is drawn, since the field needs the hint.
  const CliPathStatus st = cli_path_status(path, row.detected);
  const float right = content_right();
  row_label(row.name);
  // The x just after the label. Controls that no longer fit the line continue from here, below the
  // field and not below the label.
  const float wrap_x = ImGui::GetCursorPosX();
  text_field("cli-path", row.id, path, path_width, st.hint);
  beside(button_width("浏览…"), wrap_x, right);
  if (push_button("浏览…", "cli-browse", row.id)) browse_for(app, path);
  // The status of the path as it is now, after a pick.
  const CliPathStatus now = cli_path_status(path, row.detected);
  beside(label_width(now.status), wrap_x, right);
  status_text(now.ok ? StatusKind::Ok : StatusKind::Failed, now.status, now.hover);

  row_label("大模型");
  combo_box("cfg-cli-model", row.id, model.empty() ? "CLI 自身" : model, 160,
            fmt::format("选定后：只对本软件启动的 {} 注入该配置的端点 / 密钥 / 模型\n（环境变量 / "
                        "独立配置文件，只作用于子进程），不影响你在终端里自行使用 {}",
                        row.name, row.name),
            [&] { cli_model_combo(model, choices, row.needs_anthropic); });
  // An empty model means the program's own settings, so there is nothing to check.
  if (!model.empty()) {
    const CliModelStatus ms = cli_model_status(model, choices, row.needs_anthropic);
    beside(label_width(ms.text), wrap_x, right);
    status_text(ms.ok ? StatusKind::Ok : StatusKind::Failed, ms.text);
  }
  ImGui::PopID();
}

}  // namespace

void agent_page(AppState& app) {
  section_heading("内嵌 Agent");
  Config& c = app.config;
  const std::vector<std::string> names = config_names(c.models);
  // Measures the labels used below, so the column is as wide as the longest; a new row's label
  // belongs in this list too.
  const GridRows grid = grid_rows({"大模型", "最大步数", "请求错误重试"});
  ImGui::PushID("cfg-agent");
  grid.row("大模型");
  combo_box("cfg-agent-model", 0, c.agent_model.empty() ? "默认" : c.agent_model, 180,
            "内嵌 Agent 固定使用的大模型配置（「默认」= 配置列表里的第一套）",
            [&] { agent_model_combo(c.agent_model, names); });
  grid.row("最大步数");
  // The control works on an int copy that is written back only on an edit. The range starts at 0,
  // so the cast back cannot wrap.
  int steps = shown_int(c.agent_max_steps);
  if (drag_int("cfg-agent-steps", steps, 0, 99, "%d",
               "一轮任务最多执行的「请求 → 工具」往返次数（防失控循环）；\n0 = 不限制，一直跑到任务自己完成"))
    c.agent_max_steps = static_cast<uint64_t>(steps);
  grid.row("请求错误重试");
  int retries = shown_int(c.agent_retries);
  if (drag_int("cfg-agent-retries", retries, 2, 9, "%d 次",
               "请求失败（断连 / 限流 429 / 服务端 5xx）后等待重试：\n首次 5 秒，之后每次间隔翻倍（5/10/20/40…秒）"))
    c.agent_retries = static_cast<uint64_t>(retries);
  ImGui::PopID();
}

void local_cli_page(AppState& app) {
  section_heading("本地 CLI（Claude Code / OpenCode 任务依赖）");
  Config& c = app.config;
  const std::vector<CliChoice> choices = cli_config_choices(c.models);
  // Leaves room for the 70 wide label, the browse button, the status and the gaps. With 600
  // available the field gets 336; with 380 it would get 116 and is held at 120.
  const float path_width = std::max(ImGui::GetContentRegionAvail().x - 70 - 64 - 100 - 30, 120.0f);
  const DetectedClis& detected = detect_clis_once();
  // CliRow keeps a reference to the detected command, so it must not outlive detected; here it
  // lasts for the call only.
  cli_rows(app, CliRow{"Claude Code", 0, detected.claude, true}, c.claude_path, c.claude_model, choices, path_width);
  cli_rows(app, CliRow{"OpenCode", 1, detected.opencode, false}, c.opencode_path, c.opencode_model, choices,
           path_width);
  weak_text("留空 = 启动时自动探测（PATH 与常见安装位置）；未检测到时对应执行方式的任务不可运行", true, true);
}

}  // namespace vorrel
