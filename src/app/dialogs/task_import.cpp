/*
 * Moves tasks between the working copy and JSON files chosen in native dialogs. An export
 * serialises and writes at once. An import reads, checks and parses the file, then either merges
 * it directly or parks it in view.pending_import when a name is taken or a prompt has a
 * placeholder warning. The frame function draws that parked import until the user answers, and
 * both routes end in apply_task_import. Each failure ends in a toast and leaves the tasks as they
 * were.
 */
#include "app/dialogs/task_import.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/state/app_state.h"
#include "app/threads/clip_consumer.h"
#include "base/fs.h"
#include "base/text.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/dialog_keys.h"
#include "ui/widgets/fixed_window.h"
#include "ui/widgets/text_field.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

// The export and import dialogs offer JSON files only.
platform::FileDialogOptions json_dialog(std::string title, std::string proposed_name) {
  return {std::move(title), platform::FileFilter{JSON_FILTER_NAME, {"json"}}, std::move(proposed_name)};
}

}  // namespace

namespace {
// Far above any task file; a bigger one is refused before it is read whole.
constexpr uint64_t IMPORT_FILE_MAX_BYTES = 16u << 20;
}  // namespace

void export_tasks(AppState& app) {
  const std::vector<AiTask>& tasks = app.config.tasks;
  if (tasks.empty()) {
    set_toast(app, "没有可导出的任务");
    return;
  }
  if (!app.platform.file_dialog) {
    set_toast(app, "导出失败: 没有可用的文件对话框");
    return;
  }
  // The lambda limits NativeDialogScope to the dialog call, so the scope has ended before the
  // result is handled.
  auto chosen = [&] {
    const NativeDialogScope open(*app.shared);
    return app.platform.file_dialog->save_file(json_dialog("导出任务", EXPORT_FILE_NAME));
  }();
  if (!chosen) {
    set_toast(app, "导出失败: " + chosen.error().full_text());
    return;
  }
  // Two layers: the outer result carries a dialog failure, the inner optional is empty when no
  // file was chosen, which ends quietly without a toast.
  if (!*chosen) return;
  const std::filesystem::path* path = &**chosen;
  // Serialising comes before the write, so a failure here leaves an existing file at the chosen
  // path untouched.
  auto text = export_tasks_json(tasks);
  if (!text) {
    set_toast(app, "导出失败: " + text.error().full_text());
    return;
  }
  if (auto r = write_file_atomic(*path, *text); !r) {
    set_toast(app, "导出失败: " + r.error().full_text());
    return;
  }
  set_toast(app, fmt::format("已导出 {} 个任务到 {}", tasks.size(), utf8_lossy(path->string())));
}

void import_tasks(AppState& app, DialogsState& view) {
  if (!app.platform.file_dialog) {
    set_toast(app, "导入失败: 没有可用的文件对话框");
    return;
  }
  auto chosen = [&] {
    const NativeDialogScope open(*app.shared);
    return app.platform.file_dialog->open_file(json_dialog("导入任务", ""));
  }();
  if (!chosen) {
    set_toast(app, "导入失败: " + chosen.error().full_text());
    return;
  }
  if (!*chosen) return;
  const std::filesystem::path* path = &**chosen;
  // The limit is 16 << 20 = 16,777,216 bytes.
  auto bytes = read_file(*path, IMPORT_FILE_MAX_BYTES);
  if (!bytes) {
    set_toast(app, "导入失败: " + bytes.error().full_text());
    return;
  }
  // Checked before parsing so that a file in another encoding gets its own message instead of a
  // parser error.
  if (!is_valid_utf8(*bytes)) {
    set_toast(app, "导入失败: 文件不是 UTF-8 文本");
    return;
  }
  auto pack = parse_library_file(*bytes);
  if (!pack) {
    set_toast(app, "导入失败: " + pack.error().full_text());
    return;
  }
  // Must be computed before the pack is moved into the pending import below.
  std::vector<std::string> conflicts = import_conflicts(app.config, *pack);
  const bool marked = std::any_of(pack->tasks.begin(), pack->tasks.end(),
                                  [](const AiTask& t) { return prompt_placeholder_warning(t).has_value(); });
  // With no name taken the overwrite flag has nothing to decide, so false serves. A placeholder
  // warning alone is enough to ask first, even without conflicts.
  if (conflicts.empty() && !marked) {
    apply_task_import(app, *pack, false);
    return;
  }
  // Replaces an import that was still waiting, so at most one question is open.
  view.pending_import = PendingImport{std::move(*pack), std::move(conflicts)};
}

void apply_task_import(AppState& app, const LibraryPack& pack, bool overwrite) {
  const ImportCounts n = merge_library_pack(app.config, pack, overwrite, true);
  // Kept by a refresh of the working copy until it is saved.
  app.import_unsaved = true;
  // Only nonzero counts are named. Two new tasks, no new rules and one existing name with
  // overwrite off give "已导入 2 个新任务，跳过 1 个同名项（点击「保存全部」生效）".
  std::vector<std::string> parts;
  if (n.tasks_added) parts.push_back(fmt::format("{} 个新任务", n.tasks_added));
  if (n.rules_added) parts.push_back(fmt::format("{} 条新规则", n.rules_added));
  const std::string summary = parts.empty() ? "没有新条目" : join(parts, "、");
  // Tasks and rules are added together here, so the toast gives one number for both kinds.
  const size_t same = n.tasks_existing + n.rules_existing;
  if (same > 0)
    set_toast(app, fmt::format("已导入 {}，{} {} 个同名项（点击「保存全部」生效）", summary,
                               overwrite ? "覆盖" : "跳过", same));
  else
    set_toast(app, fmt::format("已导入 {}（点击「保存全部」生效）", summary));
}

// Draws the three buttons on one row and returns None in frames without a click. It changes
// nothing itself; the caller combines the result with the keyboard.
ImportChoice import_conflict_choice() {
  ImportChoice c = ImportChoice::None;
  if (danger_button("覆盖同名任务", "同名任务将被导入的版本替换").clicked) c = ImportChoice::Overwrite;
  ImGui::SameLine();
  if (text_button("仅导入新任务", std::nullopt, "同名任务保持不变，只导入不冲突的").clicked)
    c = ImportChoice::KeepExisting;
  ImGui::SameLine();
  if (text_button("取消").clicked) c = ImportChoice::Cancel;
  return c;
}

// Builds the body from the pending import without altering it. Closing by title bar or Escape is
// noted first but returned only after everything is drawn, so the measured content height stays
// the same in that frame. Precedence is cancel, then a clicked button, then Enter.
ImportChoice import_dialog(const PendingImport& pending) {
  ImportChoice c = ImportChoice::None;
  const DialogKeys keys = dialog_keys();
  if (dialog_title_bar("导入任务") || keys.escape) c = ImportChoice::Cancel;
  ImGui::Dummy({0, 6 - ImGui::GetStyle().ItemSpacing.y});
  // Three tasks and two rules read "3 个任务、2 条规则"; a pack without rules names the tasks alone.
  std::string what = fmt::format("{} 个任务", pending.pack.tasks.size());
  if (!pending.pack.rules.empty()) what += fmt::format("、{} 条规则", pending.pack.rules.size());
  ImGui::PushTextWrapPos(0);
  if (pending.conflicts.empty()) {
    text_label(fmt::format("将导入 {}：", what), theme().text, true);
  } else {
    text_label(fmt::format("将导入 {}，其中 {} 项与现有同名：", what, pending.conflicts.size()), theme().text, true);
    text_label(join(pending.conflicts, "、"), WARNING_ORANGE, true);
  }
  // Each such placeholder takes a whole copy into every run's prompt.
  for (const AiTask& t : pending.pack.tasks)
    if (auto repeats = prompt_placeholder_warning(t))
      text_label(fmt::format("⚠ 任务「{}」：{}", t.name, *repeats), WARNING_ORANGE, true);
  ImGui::PopTextWrapPos();
  ImGui::Dummy({0, 10 - ImGui::GetStyle().ItemSpacing.y});
  const ImportChoice b = import_conflict_choice();
  if (c != ImportChoice::None) return c;
  // Enter takes the choice that changes none of the user's tasks.
  if (b == ImportChoice::None && keys.enter) return ImportChoice::KeepExisting;
  return b;
}

// Takes the import out of the view for the length of the frame and puts it back only when no
// choice was made. Any answer therefore leaves nothing pending, and the merge works on a local
// pack that the view no longer holds.
void import_dialog_frame(AppState& app, DialogsState& view) {
  if (!view.pending_import) return;
  PendingImport pending = std::move(*view.pending_import);
  view.pending_import.reset();
  const ImVec2 vp = ImGui::GetMainViewport()->WorkSize;
  // In front of the tasks window in every frame it waits: a click there must not
  // bury the question.
  FixedWindowLayout layout{.title = "导入任务",
                           .size = {std::min(360.0f, vp.x - 32), 0},
                           .padding = {14, 10},
                           .focus = true,
                           .stay_in_front = true};
  // Set on the local copy, so it persists only through the move back into the view at the end.
  pending.shown = true;
  layout.size.y = fitted_height(view.import_dialog_height, 20, 120, vp.y - 32);
  ImportChoice choice = ImportChoice::None;
  if (begin_fixed_window(layout)) choice = import_dialog(pending);
  const FixedWindowFrame frame = end_fixed_window();
  // A hidden or unmeasured window must not replace the stored height, which sizes the next frame.
  if (frame.shown && frame.content_height > 0) {
    if (measure_changed(view.import_dialog_height, frame.content_height) && app.ctx) app.ctx->request_repaint();
    view.import_dialog_height = frame.content_height;
  }
  switch (choice) {
    case ImportChoice::Overwrite:
      apply_task_import(app, pending.pack, true);
      break;
    case ImportChoice::KeepExisting:
      apply_task_import(app, pending.pack, false);
      break;
    case ImportChoice::Cancel:
      set_toast(app, "已取消导入");
      break;
    case ImportChoice::None:
      // Without this move the question would vanish after one frame.
      view.pending_import = std::move(pending);
      break;
  }
}

}  // namespace vorrel
