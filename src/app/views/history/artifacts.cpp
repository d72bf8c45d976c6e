/*
 * Gathers the files that runs left for an entry and draws them with its text result.
 * item_artifact_files merges three sources, the editing tools' paths in the conversation, the
 * recorded touched files and a walk of the working folder, and keeps the merged list in the
 * entry's state. detail_artifacts draws what it is handed and reports a wish to copy through a
 * flag, so the caller does the copying. The raw or rendered choice is kept per entry in the view
 * state.
 */
#include "app/views/history/artifacts.h"

#include <imgui.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "app/state/app_state.h"
#include "app/views/history/detail_panel.h"
#include "base/text.h"
#include "config/paths.h"
#include "ui/widgets/markdown_view.h"
#include "ui/widgets/util.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, not characters: for root /w/1 the path /w/12/a fails at "1"
// against "12", while /w/1/a and /w/1 itself pass. Both paths must be canonical, since a ".."
// would be compared as a plain name.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

struct Found {
  std::string path;
  fs::file_time_type time;
};

}  // namespace

// The walk keeps its pending folders on a stack, so the folder pushed last is read first. A `dir`
// that cannot be resolved gives an empty list. Errors go to error codes, and those of a single
// entry skip just that entry.
std::vector<std::string> list_files_recursive(const fs::path& dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return {};
  std::vector<Found> found;
  std::vector<fs::path> stack{dir};
  // Folders by their real place, so a link back up the tree is walked once.
  std::set<fs::path> seen{root};
  size_t entries = 0;
  while (!stack.empty() && entries < ARTIFACT_WALK_ENTRY_LIMIT) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(current, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Skipped entries count too, so a folder full of links or unlisted names still uses up the
      // limit.
      if (ec || ++entries > ARTIFACT_WALK_ENTRY_LIMIT) break;
      const fs::directory_entry& e = *it;
      std::error_code eec;
      const bool link = e.is_symlink(eec);
      if (eec) continue;
      fs::path real;
      if (link) {
        // A link counts only when where it leads is inside the working folder.
        real = fs::canonical(e.path(), eec);
        if (eec || !inside(root, real)) continue;
      }
      // The status follows links, so a link to a folder is walked and a link to a file is listed
      // under the link's own path.
      const fs::file_status st = e.status(eec);
      if (eec) continue;
      if (fs::is_directory(st)) {
        // Plain folders are resolved as well, so that one reached first through a link and later
        // directly is still found in `seen`.
        if (!link) real = fs::canonical(e.path(), eec);
        if (eec || !seen.insert(real).second) continue;
        stack.push_back(e.path());
      } else if (fs::is_regular_file(st)) {
        if (e.path().filename() == "transcript.json") continue;
        fs::file_time_type t = e.last_write_time(eec);
        if (eec) continue;
        found.push_back({e.path().string(), t});
      }
    }
    // Tested between folders, so the list can exceed the limit: 150 files followed by a folder of
    // 100 gives 250.
    if (found.size() >= ARTIFACT_SCAN_LIMIT) break;
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.time > b.time; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

// The joined text is what gets compared: with base /w/7, "a.txt" and "/w/7/a.txt" are one entry.
// No other form of a path is normalized.
void push_unique_path(std::vector<std::string>& list, const fs::path& base, const std::string& path) {
  fs::path p(path);
  std::string text = utf8_lossy((p.is_absolute() ? p : base / p).string());
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// Paths from the conversation come first, then touched files, then the walk's; a path found twice
// keeps its earlier place. The cached list is returned as it is until `artifact_cache` is reset,
// so files written later show up after such a reset.
std::vector<std::string> item_artifact_files(AppState& app, const ClipItem& entry) {
  EntryState& state = app.entries[entry.id];
  if (state.artifact_cache) return *state.artifact_cache;
  const fs::path w = workspace_dir(entry.id);
  std::vector<std::string> list;
  if (state.chat_lines) {
    for (const ChatLine& line : *state.chat_lines) {
      const auto* tool = std::get_if<ChatLine::Tool>(&line.v);
      // A tool line without a brief has no path to list.
      if (!tool || !tool->brief) continue;
      if (tool->name == "Write" || tool->name == "Edit" || tool->name == "MultiEdit" || tool->name == "NotebookEdit")
        push_unique_path(list, w, *tool->brief);
    }
  }
  for (const std::string& p : state.touched_files) push_unique_path(list, w, p);
  for (const std::string& p : list_files_recursive(w)) push_unique_path(list, w, p);
  state.artifact_cache = list;
  return list;
}

namespace {

void no_artifacts_hint() {
  const char* hint = "暂无产物\n运行 AI 任务后，结果文本与生成的文件会展示在这里";
  centered_hint(hint);
}

// The text's size, its copy button and the raw/rendered switch; true when switched.
bool text_artifact_card(const std::string& text, bool& copy, bool raw) {
  text_label(std::to_string(char_count(text)) + " 字", theme().weak_text);
  ImGui::SameLine();
  if (small_button("artifact-copy", "复制原文", {}).clicked) copy = true;
  ImGui::SameLine();
  return small_button("artifact-raw", raw ? "渲染" : "原文", "切换 Markdown 渲染 / 纯文本（可选中复制）").clicked;
}

void open_artifacts_folder_button(AppState& app, const fs::path& dir) {
  const std::string text = utf8_lossy(dir.string());
  const float button_w = text_size(SMALL_TEXT + 1.5f, "打开文件夹").x + 16;
  // The path takes the room left of the button and a gap of 8. The rectangle spans that room even
  // for a short path, which holds the button at the right end.
  const float room = std::max(ImGui::GetContentRegionAvail().x - button_w - 8, 0.0f);
  const std::string shown = fit_text(SMALL_TEXT + 1.5f, text, room);
  Rect r = allocate_rect({room, text_size(SMALL_TEXT + 1.5f, "A").y + 6});
  Painter p = Painter::current();
  p.text({r.min.x, r.min.y + 3}, SMALL_TEXT + 1.5f, theme().weak_text, shown);
  // The drawn path may be cut to fit; the tooltip carries it in full.
  tooltip(hover_rect(r, widget_id("artifact-dir")), text);
  ImGui::SameLine();
  if (small_button("artifact-open-dir", "打开文件夹", "在资源管理器中打开产物目录").clicked && app.platform.shell)
    reveal_in_explorer(*app.platform.shell, dir, false);
}

}  // namespace

// `copy` is set to true on a click and is not cleared here, so the caller must start it at false.
// With neither text nor files the hint is drawn instead.
void detail_artifacts(AppState& app, DetailViewState& view, const std::optional<std::string>& text,
                      const ClipItem& entry, bool& copy, const std::vector<std::string>& files,
                      const fs::path& workspace) {
  if (text) {
    section_heading("文本产物");
    const std::pair<uint8_t, int64_t> key{TEXT_ARTIFACT_VIEW, entry.id};
    auto& raw_views = view.raw_views[entry.id];
    const RawView text_view{TEXT_ARTIFACT_VIEW, 0};
    const bool raw = raw_views.count(text_view) != 0;
    if (text_artifact_card(*text, copy, raw)) {
      // `raw` was read before the switch, so the new form shows from the next frame.
      if (!raw_views.erase(text_view)) raw_views.insert(text_view);
    }
    const MarkdownStyle style{.mono = app.fonts.get(TextStyle::Monospace), .shell = app.platform.shell};
    collapsible_text_section(view.markdown_cache, *text, !raw, key, style);
    ImGui::Dummy({0, 8});
  }
  if (!files.empty()) {
    section_heading("文件产物");
    std::error_code ec;
    if (fs::exists(fs::status(workspace, ec)) && !ec) open_artifacts_folder_button(app, workspace);
    // Without vertical spacing the rows touch, and their own bottom lines part them.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
    for (const std::string& f : files) file_row(app, f);
    ImGui::PopStyleVar();
  }
  if (!text && files.empty()) {
    ImGui::Dummy({0, 40});
    no_artifacts_hint();
  }
}

}  // namespace vorrel
