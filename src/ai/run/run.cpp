/*
 * Chooses the model settings for a task's executor, builds the prompt from the clipboard entry and
 * dispatches one run to the API or command-line side. The model is settled first in
 * choose_run_model, and a failure there is stored in the RunModel instead of returned, to surface
 * when run_task_once uses it. Command-line runs turn the entry into a finished prompt through
 * build_task_input, whereas API runs pass the entry itself on as an EntryInput.
 */
#include "ai/run/run.h"

#include <fmt/format.h>

#include <system_error>

#include "ai/api/input.h"
#include "ai/api/oneshot.h"
#include "ai/cli/cli_run.h"
#include "base/text.h"
#include "config/paths.h"
#include "config/presets.h"

namespace vorrel {

namespace {

// Model and prompt errors return before the workspace directory is made, so those failures leave
// no directory behind.
Result<RunOutcome> run_cli_once(platform::Processes& processes, const RunModel& run_model, const AiTask& task,
                                const ClipItem& item, CliKind kind, const ProgressSender& progress,
                                const std::optional<std::string>& session_id) {
  const auto& model = run_model.model;
  if (!model) return fail(model.error());
  auto input = build_task_input(task, item, prompt_limit_bytes(*model));
  if (!input) return fail(input.error());
  auto workspace = workspace_dir(item.id);
  std::error_code ec;
  std::filesystem::create_directories(workspace, ec);  // a failure shows up in the run itself
  if (kind != CliKind::OpenCode) return fail(fmt::format("暂不支持以 {} 一次性运行任务", cli_label(kind)));
  auto command = resolve_cli_command(kind, run_model.opencode_path);
  return run_cli_task(processes, task, input->prompt, progress, session_id, workspace, command, *model);
}

EntryInput::Kind input_kind(ItemKind k) {
  switch (k) {
    case ItemKind::Text:
      return EntryInput::Kind::Text;
    case ItemKind::Image:
      return EntryInput::Kind::Image;
    case ItemKind::Files:
      return EntryInput::Kind::Files;
  }
  return EntryInput::Kind::Text;
}

}  // namespace

EntryInput entry_input(const ClipItem& item) { return {input_kind(item.kind), item.content, item.image_path}; }

RunModel choose_run_model(const Config& config, const AiTask& task) {
  RunModel out;
  out.retries = config.agent_retries;
  out.opencode_path = config.opencode_path;
  switch (task.executor) {
    case Executor::Api:
      if (auto m = agent_model_config(config)) {
        // Wrapped explicitly so that the Result holds a present optional; an empty one would mean
        // that the check passed but there is no model.
        out.model = std::optional<ModelConfig>(std::move(*m));
      } else {
        out.model = fail(MSG_NO_MODEL_CONFIG);
      }
      break;
    case Executor::Claude:
      out.model = check_cli_model_config(config, CliKind::Claude);
      break;
    case Executor::OpenCode:
      out.model = check_cli_model_config(config, CliKind::OpenCode);
      break;
  }
  return out;
}

Result<RunOutcome> run_task_once(platform::Processes& processes, const RunModel& model, const AiTask& task,
                                 const ClipItem& item, const ProgressSender& progress,
                                 std::optional<std::vector<ApiMessage>> history,
                                 std::optional<std::string> session_id) {
  switch (task.executor) {
    case Executor::Api:
      // Two layers are unpacked: the Result can hold an error, and a success can still hold no
      // model, which is allowed for command-line programs but not for a model request.
      if (!model.model) return fail(model.model.error());
      if (!*model.model) return fail(MSG_NO_MODEL_CONFIG);
      return run_api_task(**model.model, model.retries, task, entry_input(item), progress, std::move(history));
    case Executor::Claude:
      return run_cli_once(processes, model, task, item, CliKind::Claude, progress, session_id);
    case Executor::OpenCode:
      return run_cli_once(processes, model, task, item, CliKind::OpenCode, progress, session_id);
  }
  return fail(MSG_NO_MODEL_CONFIG);
}

Result<RunOutcome> run_task_once(platform::Processes& processes, const Config& config, const AiTask& task,
                                 const ClipItem& item, const ProgressSender& progress,
                                 std::optional<std::vector<ApiMessage>> history,
                                 std::optional<std::string> session_id) {
  return run_task_once(processes, choose_run_model(config, task), task, item, progress, std::move(history),
                       std::move(session_id));
}

Result<TaskInput> build_task_input(const AiTask& task, const ClipItem& item, size_t prompt_limit) {
  TaskInput input;
  if (task.kind == TaskKind::Text) {
    // Text tasks take the content whatever the entry's kind and leave dirs empty.
    auto prompt = expand_prompt(task.prompt, "{content}", item.content, prompt_limit);
    if (!prompt) return fail(prompt.error());
    input.prompt = std::move(*prompt);
    return input;
  }
  std::vector<std::string> files;
  const char* label = "（文件：{}）";
  switch (task.kind) {
    case TaskKind::Image:
      label = "（图片文件：{}）";
      // An image entry is read through its stored file, a files entry through the paths
      // image_path_lines picks out of its content; a text entry is refused.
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
    // Adds one directory per file, so two files in the same folder list it twice.
    if (auto d = parent_dir(f)) input.dirs.push_back(*d);
  }
  std::string joined = join(files, "、");
  // "{path}" gets the bare paths and "{content}" the labelled form: for /a/x.png and /b/y.png in
  // an image task, "/a/x.png、/b/y.png" and "（图片文件：/a/x.png、/b/y.png）". The second pass works on
  // the first one's result, so prompt_limit is applied to the text with the paths already in.
  auto prompt = expand_prompt(task.prompt, "{path}", joined, prompt_limit);
  if (!prompt) return fail(prompt.error());
  // fmt::runtime is needed because the label is picked at run time, so fmt cannot check it while
  // compiling.
  auto full = expand_prompt(*prompt, "{content}", fmt::format(fmt::runtime(label), joined), prompt_limit);
  if (!full) return fail(full.error());
  input.prompt = std::move(*full);
  return input;
}

}  // namespace vorrel
