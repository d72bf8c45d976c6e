/*
 * Answers, for a combination of kind, executor, one-shot flag and PDF mode, which options a task
 * form shows and which texts go with them, so the new-task dialog and the editor follow the same
 * rules. Most answers rest on one split: clipboard text, a one-shot API call, and the runs that
 * are given a file path. The hint, the placeholder check and the prompt label each make this split
 * on their own, so a change to one usually has to be made in the others. The combos at the end
 * write the chosen value straight into the caller's variable.
 */
#include "app/views/tasks/task_options.h"

#include <fmt/format.h>

#include <vector>

#include "ai/cli/discovery.h"
#include "app/runs/conversation.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

// The flag alone is not enough, as it can still be set on a task whose executor was changed; the
// run mode is worked out from both.
bool is_one_shot_api(Executor executor, bool one_shot) { return run_mode_of(executor, one_shot) == RunMode::OneShot; }

bool is_cli(Executor executor) { return executor == Executor::Claude || executor == Executor::OpenCode; }

// An entry without a colour; only the task colours fill the second member.
ComboEntry plain(std::string_view label) { return {std::string(label), std::nullopt}; }

}  // namespace

// An executor counts as missing when no command can be resolved from its configured path; the API
// needs no program and is never missing.
bool cli_missing(const Config& config, Executor executor) {
  switch (executor) {
    case Executor::Claude:
      return !resolve_cli_command(CliKind::Claude, config.claude_path);
    case Executor::OpenCode:
      return !resolve_cli_command(CliKind::OpenCode, config.opencode_path);
    case Executor::Api:
      return false;
  }
  // The switch has no default, so a compiler can warn when an executor is added without a case;
  // this return covers values outside the enumeration.
  return false;
}

std::string executor_label(const Config& config, Executor executor) {
  std::string name(engine_label(executor));
  if (cli_missing(config, executor)) return fmt::format("{}（未检测到）", name);
  return name;
}

// The order of the tests matters: text is the same for every executor, then the command line tools
// are dealt with, so the API is what remains and one_shot can be read directly below. The PDF mode
// counts only in the last switch. A PDF for the API with one_shot set and the automatic mode
// passes both mode tests and gets the hint about the text layer.
std::string_view task_input_hint(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode) {
  if (kind == TaskKind::Text) return "剪贴板文本以 {content} 占位符嵌入提示词";
  if (is_cli(executor)) {
    switch (kind) {
      case TaskKind::Image:
        return "图片路径以 {path} 占位符嵌入提示词，并授权其所在目录供 CLI 读取；复制的图像文件（png / jpg / gif / bmp "
               "/ "
               "webp）同样适用";
      case TaskKind::Pdf:
        return "PDF 路径以 {path} 占位符嵌入提示词，并授权其所在目录，由 agent 自行读取";
      default:
        return "文件路径以 {path} 占位符嵌入提示词，并授权其所在目录，由 agent 自行读取";
    }
  }
  if (!one_shot) {
    switch (kind) {
      case TaskKind::Image:
        return "图片以视觉附件传入，提示词直接写要求即可";
      case TaskKind::Pdf:
        return "PDF 路径以 {path} 占位符嵌入，由 agent 自行规划处理（如用命令提取文本）";
      default:
        return "文件路径以 {path} 占位符嵌入，并授权其所在目录，由 agent 自行读取（不限 UTF-8 / 大小）";
    }
  }
  switch (kind) {
    case TaskKind::Image:
      return "图片以 image_url 附件传入，提示词直接写要求即可（无需占位符）；复制的图像文件（png / jpg / gif / bmp / "
             "webp）同样适用，多图一并传入";
    case TaskKind::Pdf:
      if (pdf_mode == PdfMode::Text) return "提取 PDF 文本，以 {content} 占位符嵌入提示词";
      if (pdf_mode == PdfMode::Image) return "PDF 逐页渲染为图片，以 image_url 附件传入，提示词直接写要求即可";
      return "有文本层时提取文本（{content}），提取不到再逐页渲染为图片附件";
    default:
      return "读取文件文本（API 方式仅支持 UTF-8 文本文件，单文件 ≤1MB，超长截断），以 {content} "
             "占位符嵌入提示词；二进制文件请改用 Claude Code 执行方式或对应类型";
  }
}

// Returns the placeholder to warn about, or nothing when the prompt will do. A one-shot PDF in
// automatic mode with the prompt "总结" yields {content}; the same task run by Claude with "总结
// {path}" yields nothing.
std::optional<std::string_view> missing_placeholder(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode,
                                                    std::string_view prompt) {
  // The match is exact: "{Content}" or "{ content }" does not count.
  const bool has_content = prompt.find("{content}") != std::string_view::npos;
  if (kind == TaskKind::Text) return has_content ? std::nullopt : std::optional<std::string_view>("{content}");
  if (is_one_shot_api(executor, one_shot)) {
    if (kind == TaskKind::Image) return std::nullopt;
    if (kind == TaskKind::Pdf && pdf_mode == PdfMode::Image) return std::nullopt;
    return has_content ? std::nullopt : std::optional<std::string_view>("{content}");
  }
  // Either placeholder is accepted here, but the one named when both are absent is {path}.
  if (has_content || prompt.find("{path}") != std::string_view::npos) return std::nullopt;
  return "{path}";
}

// Nothing is returned for a one-shot PDF sent as images only: its instructions belong in the
// separate image prompt, and callers leave the main field out.
std::optional<std::string_view> prompt_label(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode) {
  if (kind == TaskKind::Text) return "提示词模板（{content} 为内容占位符）";
  if (is_one_shot_api(executor, one_shot)) {
    if (kind == TaskKind::Image) return "提示词（内容以附件传入，直接写要求即可）";
    if (kind == TaskKind::Pdf && pdf_mode == PdfMode::Image) return std::nullopt;
    return "提示词模板（{content} 为内容占位符）";
  }
  return "提示词模板（{path} 为文件路径占位符）";
}

// Shortens a leading "提示词模板" to "提示词" and keeps the rest, so "提示词模板（{path} …" becomes "提示词（{path}
// …". Sizes and positions are both in bytes, so the cut falls right behind the word; a label that
// starts differently is returned unchanged.
std::optional<std::string> dialog_prompt_label(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode) {
  auto label = prompt_label(kind, executor, one_shot, pdf_mode);
  if (!label) return std::nullopt;
  std::string s(*label);
  const std::string_view word = "提示词模板";
  if (s.starts_with(word)) s = "提示词" + s.substr(word.size());
  return s;
}

// Derived from the label, so the field and its label cannot disagree.
bool prompt_shown(TaskKind kind, Executor executor, bool one_shot, PdfMode pdf_mode) {
  return prompt_label(kind, executor, one_shot, pdf_mode).has_value();
}

// Governs both the PDF mode combo and the image prompt; a PDF task run by Claude, or by the API
// without one-shot, shows neither.
bool pdf_options_shown(TaskKind kind, Executor executor, bool one_shot) {
  return kind == TaskKind::Pdf && is_one_shot_api(executor, one_shot);
}

bool perm_mode_shown(Executor executor, bool one_shot) {
  const RunMode mode = run_mode_of(executor, one_shot);
  return mode == RunMode::ClaudeCode || mode == RunMode::Agent;
}

std::string placeholder_warning(std::string_view placeholder) {
  return fmt::format("⚠ 提示词中没有 {}，该分支的内容不会被发送给模型", placeholder);
}

std::string_view shared_session_note(Executor executor) {
  if (executor == Executor::Api) return "共用会话：每次运行携带该任务的历史对话，上下文累积（token 消耗随对话增长）";
  return "共用会话：同一任务在不同条目上运行时接续同一对话，上下文累积";
}

// The text mode sends no images and has no label; both forms test for it before they ask.
std::string_view image_prompt_label(PdfMode pdf_mode) {
  switch (pdf_mode) {
    case PdfMode::Auto:
      return "图像提示词（PDF 渲染为图片时使用；{content} 为附图说明，留空则复用上面的提示词）";
    case PdfMode::Image:
      return "提示词（PDF 逐页渲染为图片，以附件传入，直接写要求即可）";
    case PdfMode::Text:
      break;
  }
  return "";
}

std::string_view pdf_mode_label(PdfMode mode) {
  switch (mode) {
    case PdfMode::Auto:
      return "自动";
    case PdfMode::Text:
      return "仅文本";
    case PdfMode::Image:
      return "仅图像";
  }
  return "";
}

// Every value but Ask reads as automatic, so a third mode would get that label without a compiler
// warning. The session label below works the same way with New.
std::string_view perm_mode_label(PermMode mode) { return mode == PermMode::Ask ? "询问确认" : "自动模式"; }

std::string_view session_mode_label(SessionMode mode) { return mode == SessionMode::New ? "新建会话" : "共用会话"; }

std::string_view task_color_name(TaskColor color) {
  switch (color) {
    case TaskColor::Blue:
      return "蓝";
    case TaskColor::Green:
      return "绿";
    case TaskColor::Orange:
      return "橙";
    case TaskColor::Red:
      return "红";
    case TaskColor::Purple:
      return "紫";
    case TaskColor::None:
      break;
  }
  // Reached for None as well as for a value outside the enumeration.
  return "默认";
}

// The list is built once, and its order is the order of the entries offered.
bool task_kind_combo(std::string_view id, TaskKind& kind, float width) {
  static const std::vector<TaskKind> kinds{TaskKind::Text, TaskKind::Image, TaskKind::Pdf, TaskKind::File};
  return combo_value(
      id, kind, kinds, [](TaskKind k) { return plain(task_kind_label(k)); }, width);
}

bool task_color_combo(std::string_view id, TaskColor& color, float width, std::string_view hover_text) {
  static const std::vector<TaskColor> colors{TaskColor::None,   TaskColor::Blue, TaskColor::Green,
                                             TaskColor::Orange, TaskColor::Red,  TaskColor::Purple};
  // Read on each call, while only the list of values is static, so the swatches follow a change
  // between the light and dark theme.
  const bool dark = theme().dark;
  return combo_value(
      id, color, colors,
      [dark](TaskColor c) {
        return ComboEntry{std::string(task_color_name(c)), task_color(c, dark)};
      },
      width, hover_text);
}

// The labels are made from the configuration passed in, not stored with the static list, so the
// "未检测到" suffix follows its command paths. Both forms pass the saved configuration, so a path
// edited but not yet saved does not count. A missing tool stays in the list.
bool executor_combo(std::string_view id, Executor& executor, const Config& saved, float width) {
  static const std::vector<Executor> executors{Executor::Api, Executor::Claude, Executor::OpenCode};
  return combo_value(
      id, executor, executors,
      [&saved](Executor e) {
        return ComboEntry{executor_label(saved, e), std::nullopt};
      },
      width);
}

bool perm_mode_combo(std::string_view id, PermMode& mode, float width, std::string_view hover_text) {
  static const std::vector<PermMode> modes{PermMode::Ask, PermMode::Auto};
  return combo_value(
      id, mode, modes, [](PermMode m) { return plain(perm_mode_label(m)); }, width, hover_text);
}

bool session_mode_combo(std::string_view id, SessionMode& mode, float width) {
  static const std::vector<SessionMode> modes{SessionMode::New, SessionMode::Reuse};
  return combo_value(
      id, mode, modes, [](SessionMode m) { return plain(session_mode_label(m)); }, width);
}

bool pdf_mode_combo(std::string_view id, PdfMode& mode, float width, std::string_view hover_text) {
  static const std::vector<PdfMode> modes{PdfMode::Auto, PdfMode::Text, PdfMode::Image};
  return combo_value(
      id, mode, modes, [](PdfMode m) { return plain(pdf_mode_label(m)); }, width, hover_text);
}

}  // namespace vorrel
