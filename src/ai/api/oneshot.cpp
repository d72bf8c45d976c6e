#include "ai/api/oneshot.h"

#include <fmt/format.h>

#include <system_error>

#include "ai/api/client.h"
#include "ai/api/input.h"
#include "ai/api/pdf.h"
#include "base/text.h"
#include "config/paths.h"
#include "config/presets.h"

namespace vorrel {

namespace {

constexpr const char* MSG_NO_IMAGE_FILE = "缺少图片文件";
constexpr const char* MSG_NOT_AN_IMAGE = "该条目不是图片";
constexpr const char* MSG_NO_PDF = "条目中未找到 PDF 文件";
constexpr const char* MSG_NO_FILE_PATHS = "条目中没有文件路径";

// The first line whose lower-case form ends with ".pdf" (lines as written).
std::optional<std::string> first_pdf_line(std::string_view content) {
  for (auto& line : split_lines(content)) {
    if (ends_with_ignore_ascii_case(line, ".pdf")) return std::move(line);
  }
  return std::nullopt;
}

void send_status(const ProgressSender& progress, std::string text) {
  if (progress) progress.send(session_event::Status{std::move(text)});
}

struct ApiRun {
  const ModelConfig& cfg;
  const AiTask& task;
  std::optional<std::vector<ApiMessage>> history;
  uint64_t retries;

  Result<RunOutcome> text(const std::string& prompt) {
    return api_chat_text(cfg, prompt, std::move(history), task.no_thinking, retries);
  }
  Result<RunOutcome> images(const std::string& prompt, const std::vector<std::string>& imgs) {
    return api_chat_with_image(cfg, prompt, imgs, std::move(history), task.no_thinking, retries);
  }
};

Result<RunOutcome> run_pdf_pages(ApiRun& run, const std::string& pdf) {
  auto pages = pdf_pages_to_png(pdf, TASK_PDF_MAX_PAGES);
  if (!pages) return fail(pages.error());
  std::string note = fmt::format("（本 PDF 共渲染 {} 页图片，内容见附图）", pages->size());
  return run.images(replace_all(image_prompt_or_prompt(run.task), "{content}", note), *pages);
}

Result<RunOutcome> run_pdf(ApiRun& run, const ClipItem& item) {
  auto pdf = first_pdf_line(item.content);
  if (!pdf) return fail(MSG_NO_PDF);
  auto send_text = [&](const std::string& text) { return run.text(replace_all(run.task.prompt, "{content}", text)); };
  switch (run.task.pdf_mode) {
    case PdfMode::Text: {
      auto text = pdf_text(*pdf);
      if (!text || trim_unicode(*text).empty()) return fail(MSG_PDF_NO_TEXT);
      return send_text(*text);
    }
    case PdfMode::Auto: {
      auto text = pdf_text(*pdf);
      if (text && char_count(*text) >= AUTO_PDF_MIN_TEXT_CHARS) return send_text(*text);
      return run_pdf_pages(run, *pdf);
    }
    case PdfMode::Image:
      return run_pdf_pages(run, *pdf);
  }
  return run_pdf_pages(run, *pdf);
}

Result<RunOutcome> run_files(ApiRun& run, const ClipItem& item, const ProgressSender& progress) {
  std::vector<std::string> paths;
  for (const auto& line : split_lines(item.content)) {
    std::string_view t = trim_unicode(line);
    if (!t.empty()) paths.emplace_back(t);
  }
  if (paths.empty()) return fail(MSG_NO_FILE_PATHS);

  std::string combined;
  bool any = false;
  std::vector<std::string> skipped;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto file = read_text_file_for_api(paths[i]);
    if (!file) {
      skipped.push_back(file.error().full_text());
      continue;
    }
    any = true;
    std::string name = file_display_name(paths[i]);
    if (paths.size() > 1) {
      if (i > 0) combined += "\n\n";
      combined += fmt::format("===== 文件 {}：{} =====\n", i + 1, name);
    }
    combined += file->text;
    if (file->truncated) {
      combined += fmt::format("\n\n（以上仅为该文件的前 {} 字符，内容过长已截断）", FILE_TEXT_LIMIT_CHARS);
      send_status(progress, fmt::format("文件「{}」内容过长，仅取前 {} 字符", name, FILE_TEXT_LIMIT_CHARS));
    }
  }
  if (!any) return fail(join(skipped, "；"));
  if (!skipped.empty()) {
    std::string note = fmt::format("（已跳过无法读取的文件：{}）", join(skipped, "；"));
    combined += "\n\n" + note;
    send_status(progress, note);
  }
  return run.text(replace_all(run.task.prompt, "{content}", combined));
}

Result<RunOutcome> run_api_task(const Config& config, const AiTask& task, const ClipItem& item,
                                const ProgressSender& progress, std::optional<std::vector<ApiMessage>> history) {
  auto cfg = agent_model_config(config);
  if (!cfg) return fail(MSG_NO_MODEL_CONFIG);
  ApiRun run{*cfg, task, std::move(history), config.agent_retries};
  switch (task.kind) {
    case TaskKind::Text:
      return run.text(replace_all(task.prompt, "{content}", item.content));
    case TaskKind::Image:
      if (item.kind == ItemKind::Image) {
        if (!item.image_path) return fail(MSG_NO_IMAGE_FILE);
        return api_chat_with_image_file(*cfg, task.prompt, *item.image_path, std::move(run.history), task.no_thinking,
                                        config.agent_retries);
      }
      if (item.kind == ItemKind::Files) {
        auto images = item_images(item.content);
        if (!images) return fail(images.error());
        return run.images(task.prompt, *images);
      }
      return fail(MSG_NOT_AN_IMAGE);
    case TaskKind::Pdf:
      return run_pdf(run, item);
    case TaskKind::File:
      return run_files(run, item, progress);
  }
  return fail(MSG_NOT_AN_IMAGE);
}

Result<RunOutcome> run_cli_once(const Config& config, const AiTask& task, const ClipItem& item, CliKind kind,
                                const ProgressSender& progress, const std::optional<std::string>& session_id) {
  auto model = check_cli_model_config(config, kind);
  if (!model) return fail(model.error());
  auto input = build_task_input(task, item);
  if (!input) return fail(input.error());
  auto workspace = workspace_dir(item.id);
  std::error_code ec;
  std::filesystem::create_directories(workspace, ec);  // a failure shows up in the run itself
  return run_cli_task(task, kind, *input, progress, session_id, workspace, *model, config);
}

}  // namespace

Result<RunOutcome> run_task_once(const Config& config, const AiTask& task, const ClipItem& item,
                                 const ProgressSender& progress, std::optional<std::vector<ApiMessage>> history,
                                 std::optional<std::string> session_id) {
  switch (task.executor) {
    case Executor::Api:
      return run_api_task(config, task, item, progress, std::move(history));
    case Executor::Claude:
      return run_cli_once(config, task, item, CliKind::Claude, progress, session_id);
    case Executor::OpenCode:
      return run_cli_once(config, task, item, CliKind::OpenCode, progress, session_id);
  }
  return fail(MSG_NO_MODEL_CONFIG);
}

Result<TaskInput> build_task_input(const AiTask& task, const ClipItem& item) {
  TaskInput input;
  if (task.kind == TaskKind::Text) {
    input.prompt = replace_all(task.prompt, "{content}", item.content);
    return input;
  }
  std::vector<std::string> files;
  const char* label = "（文件：{}）";
  switch (task.kind) {
    case TaskKind::Image:
      label = "（图片文件：{}）";
      if (item.kind == ItemKind::Image) {
        if (!item.image_path) return fail(MSG_NO_IMAGE_FILE);
        files.push_back(*item.image_path);
      } else if (item.kind == ItemKind::Files) {
        files = image_path_lines(item.content);
        if (files.empty()) return fail("条目中没有图像文件");
      } else {
        return fail(MSG_NOT_AN_IMAGE);
      }
      break;
    case TaskKind::Pdf: {
      label = "（PDF 文件：{}）";
      auto pdf = first_pdf_line(item.content);
      if (!pdf) return fail(MSG_NO_PDF);
      files.push_back(std::move(*pdf));
      break;
    }
    default:
      files = file_path_lines(item.content);
      if (files.empty()) return fail(MSG_NO_FILE_PATHS);
      break;
  }
  for (const auto& f : files) {
    if (auto d = parent_dir(f)) input.dirs.push_back(*d);
  }
  std::string joined = join(files, "、");
  std::string prompt = replace_all(task.prompt, "{path}", joined);
  input.prompt = replace_all(prompt, "{content}", fmt::format(fmt::runtime(label), joined));
  return input;
}

Result<std::optional<ModelConfig>> check_cli_model_config(const Config& config, CliKind kind) {
  const std::string& name = kind == CliKind::Claude ? config.claude_model : config.opencode_model;
  if (name.empty()) return std::optional<ModelConfig>{};
  const ModelConfig* found = nullptr;
  for (const auto& m : config.models) {
    if (m.name == name) {
      found = &m;
      break;
    }
  }
  if (!found) {
    return fail(fmt::format("设置里为 {} 选用的大模型配置「{}」已不存在，请在「设置」中重选", cli_label(kind), name));
  }
  if (found->api_key.empty()) {
    if (found->api_key_locked) {
      auto key = usable_api_key(*found);
      if (!key) return fail(key.error());
    }
    return fail(fmt::format("大模型配置「{}」未填 API Key（请在「设置」中填写）", name));
  }
  if (kind == CliKind::Claude && found->protocol == ApiProtocol::Openai) {
    return fail(fmt::format(
        "Claude Code 只能使用 Anthropic 协议的配置（「{}」是 OpenAI 兼容协议，请在「设置」中切换协议或改选其他配置）",
        name));
  }
  return std::optional<ModelConfig>{*found};
}

Result<RunOutcome> api_followup(const Config& config, const std::string& text,
                                std::optional<std::vector<ApiMessage>> history, bool no_thinking) {
  auto cfg = agent_model_config(config);
  if (!cfg) return fail(MSG_NO_MODEL_CONFIG);
  return api_chat_text(*cfg, text, std::move(history), no_thinking, config.agent_retries);
}

// The command-line one-shot runs are not built yet; this is their one entry point.
Result<RunOutcome> run_cli_task(const AiTask&, CliKind kind, const TaskInput&, const ProgressSender&,
                                const std::optional<std::string>&, const std::filesystem::path&,
                                const std::optional<ModelConfig>&, const Config&) {
  return fail(fmt::format("暂不支持以 {} 一次性运行任务", cli_label(kind)));
}

}  // namespace vorrel
