#pragma once
// The tasks window: the list of AI tasks with its filter on the left, the editor of
// the selected task on the right, and a title bar with the window's actions. Drawing
// collects the user's requests; they are applied after the window is drawn, in a fixed
// order. Edits go into the working copy (App::config) until "保存全部"; switching a
// task on or off and deleting one write the saved copy at once. UI thread only.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/views/tasks/tasks_state.h"
#include "config/config.h"
#include "config/tasks.h"

namespace vorrel {

struct AppState;

inline constexpr size_t TASK_FILTER_MIN_TASKS = 6;
inline constexpr const char* TASKS_WINDOW_ID = "AI 任务";
inline constexpr const char* NEW_TASK_NAME = "新任务";
inline constexpr const char* DEFAULT_TASK_PROMPT = "处理以下内容：\n\n{content}";

struct TasksWindowRequests {
  bool close = false;
  bool save_all = false, add_task = false, open_rules = false, export_tasks = false, import_tasks = false,
       open_library = false;
  std::optional<size_t> row_toggle_request;
  std::optional<size_t> toggle_task_request;
  bool delete_task_clicked = false;
  std::optional<std::string> clear_session_request;
};

bool task_matches_filter(const TaskFilter& filter, const AiTask& task);
// The rule filter's choices after "全部" and "无": the rules' names, then the names
// tasks still carry that no rule has, each once.
std::vector<std::string> rule_filter_names(const Config& config);
// "AI 任务（{}）" or, with a filter that hides some, "AI 任务（{}/{}）".
std::string tasks_window_title(size_t matching, size_t total, bool filter_active);

// One frame of the open window: drawn, then its requests applied, except export and
// import, which the caller starts (they open dialogs of their own) from the requests
// returned.
TasksWindowRequests tasks_window_frame(AppState& app, TasksViewState& view);
void apply_tasks_requests(AppState& app, TasksViewState& view, const TasksWindowRequests& req);

// Carries working task i's `enabled` over to its saved counterpart and writes it.
void toggle_task_enabled(AppState& app, size_t index);
// Opens the window on the named task (the conversation's task link).
void open_task_config(AppState& app, TasksViewState& view, const std::string& task_name);
// The new task "＋ 添加任务" appends.
AiTask new_default_task();

}  // namespace vorrel
