/*
 * Turns one task and one entry into a single model request, and sends the later turns of such a
 * conversation. run_api_task picks the route by the task's kind: plain text, pictures, a PDF as
 * text or as rendered pages, or the joined text of several files. The routes share an ApiRun,
 * which carries the model, the task, the history and the retry count to the request. What cannot
 * be read or does not fit the task ends in an error text before a request is made.
 */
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

void send_status(const ProgressSender& progress, std::string text) {
  if (progress) progress.send(session_event::Status{std::move(text)});
}

// State of one run. cfg and task are references, so the run must not outlive the caller's
// arguments. Sending moves history out, so a run sends at most once: a second request could not
// count on the earlier conversation.
struct ApiRun {
  const ModelConfig& cfg;
  const AiTask& task;
  std::optional<std::vector<ApiMessage>> history;
  uint64_t retries;

  Result<RunOutcome> text(const std::string& prompt) {
    return api_chat_text(cfg, prompt, std::move(history), task.no_thinking, retries);
  }
  // The prompt with its {content} filled in, sent as text.
  Result<RunOutcome> filled(const std::string& prompt, std::string_view content) {
    auto expanded = expand_prompt(prompt, "{content}", content, prompt_limit_bytes(cfg));
    if (!expanded) return fail(expanded.error());
    return text(*expanded);
  }
  // The prompt goes out as given; a caller whose prompt holds {content} has to expand it first.
  Result<RunOutcome> images(const std::string& prompt, const std::vector<std::string>& imgs) {
    return api_chat_with_image(cfg, prompt, imgs, std::move(history), task.no_thinking, retries);
  }
};

// Pictures carry the document, so {content} becomes a short note with the number of pages
// rendered. That is not the document's length: a PDF of 10 pages is announced as 4, the cap.
Result<RunOutcome> run_pdf_pages(ApiRun& run, const std::string& pdf) {
  auto pages = pdf_pages_to_png(pdf, TASK_PDF_MAX_PAGES);
  if (!pages) return fail(pages.error());
  std::string note = fmt::format("（本 PDF 共渲染 {} 页图片，内容见附图）", pages->size());
  auto prompt = expand_prompt(image_prompt_or_prompt(run.task), "{content}", note, prompt_limit_bytes(run.cfg));
  if (!prompt) return fail(prompt.error());
  return run.images(*prompt, *pages);
}

Result<RunOutcome> run_pdf(ApiRun& run, const EntryInput& item) {
  auto pdf = first_pdf_line(item.content);
  if (!pdf) return fail(MSG_NO_PDF);
  // The text route uses the task's main prompt, while the page route prefers the image prompt.
  auto send_text = [&](const std::string& text) { return run.filled(run.task.prompt, text); };
  switch (run.task.pdf_mode) {
    case PdfMode::Text: {
      auto text = pdf_text(*pdf);
      // A failed read and blank text end alike, in a message that points the user to the modes
      // that work from pictures.
      if (!text || trim_unicode(*text).empty()) return fail(MSG_PDF_NO_TEXT);
      return send_text(*text);
    }
    case PdfMode::Auto: {
      auto text = pdf_text(*pdf);
      // 49 characters go to the page route, 50 are sent as text. A failed extraction also falls
      // through to pictures, so its error is not reported.
      if (text && char_count(*text) >= AUTO_PDF_MIN_TEXT_CHARS) return send_text(*text);
      return run_pdf_pages(run, *pdf);
    }
    case PdfMode::Image:
      return run_pdf_pages(run, *pdf);
  }
  // Each case above returns, so this line serves only a mode value that none of them names.
  return run_pdf_pages(run, *pdf);
}

Result<RunOutcome> run_files(ApiRun& run, const EntryInput& item, const ProgressSender& progress) {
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
    // One unreadable file does not end the run; its reason is collected and the others go on.
    if (!file) {
      skipped.push_back(file.error().full_text());
      continue;
    }
    any = true;
    std::string name = file_display_name(paths[i]);
    // Headings appear whenever more than one path is listed, even if just one can be read. The
    // number is the place in the list, so when the first of three fails the headings start at 2.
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
  // `any` is tested rather than the combined text because a file that is readable but empty still
  // counts as read.
  if (!any) return fail(join(skipped, "；"));
  if (!skipped.empty()) {
    // The note goes into the prompt as well as the status line, so that the model also knows its
    // input is incomplete.
    std::string note = fmt::format("（已跳过无法读取的文件：{}）", join(skipped, "；"));
    combined += "\n\n" + note;
    send_status(progress, note);
  }
  return run.filled(run.task.prompt, combined);
}

}  // namespace

Result<RunOutcome> run_api_task(const Config& config, const AiTask& task, const EntryInput& item,
                                const ProgressSender& progress, std::optional<std::vector<ApiMessage>> history) {
  auto cfg = agent_model_config(config);
  if (!cfg) return fail(MSG_NO_MODEL_CONFIG);
  return run_api_task(*cfg, config.agent_retries, task, item, progress, std::move(history));
}

Result<RunOutcome> run_api_task(const ModelConfig& model, uint64_t retries, const AiTask& task, const EntryInput& item,
                                const ProgressSender& progress, std::optional<std::vector<ApiMessage>> history) {
  // From here on the history lives in `run`; the parameter has been moved from and must not be
  // used again.
  ApiRun run{model, task, std::move(history), retries};
  switch (task.kind) {
    case TaskKind::Text:
      return run.filled(task.prompt, item.content);
    case TaskKind::Image:
      if (item.kind == EntryInput::Kind::Image) {
        if (!item.image_path) return fail(MSG_NO_IMAGE_FILE);
        // Goes past ApiRun::images because this call takes a file path, not picture bytes; the
        // history still has to come from `run`.
        return api_chat_with_image_file(model, task.prompt, *item.image_path, std::move(run.history), task.no_thinking,
                                        retries);
      }
      if (item.kind == EntryInput::Kind::Files) {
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
  // Reached only by a kind that no case names.
  return fail(MSG_NOT_AN_IMAGE);
}

Result<RunOutcome> api_followup(const Config& config, const std::string& text,
                                std::optional<std::vector<ApiMessage>> history, bool no_thinking) {
  auto cfg = agent_model_config(config);
  if (!cfg) return fail(MSG_NO_MODEL_CONFIG);
  // Neither placeholder filling nor the prompt size limit applies to a follow-up.
  return api_chat_text(*cfg, text, std::move(history), no_thinking, config.agent_retries);
}

}  // namespace vorrel
