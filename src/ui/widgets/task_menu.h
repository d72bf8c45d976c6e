#pragma once
// The AI task menu: the enabled tasks whose kind accepts an entry, one row each with
// its executor icon, name and kind. It runs nothing; it reports the choice.
// UI thread only.
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "config/tasks.h"
#include "db/item.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace task_menu_choice {
struct Run {
  AiTask task;
};
struct NewTask {};
}  // namespace task_menu_choice

// None (monostate) when nothing was chosen in this frame.
using TaskMenuChoice = std::variant<std::monostate, task_menu_choice::Run, task_menu_choice::NewTask>;

bool task_applies_to(const AiTask& task, const ClipItem& entry);
std::string_view task_kind_label(TaskKind kind);
Icon executor_icon(Executor executor);
Icon task_kind_icon(TaskKind kind);
// The colour of a task's name and icon in the dark or light theme; none for "none".
std::optional<Color> task_color(TaskColor color, bool dark);

inline constexpr float TASK_MENU_TEXT = 14.0f;

Response task_menu_row(const AiTask& task, float icon_size, float width, bool is_rule_task, bool show_kind_label);
// The body of a menu over `tasks` (the saved task list) for `target`.
TaskMenuChoice task_menu(const std::vector<AiTask>& tasks, const std::optional<ClipItem>& target, bool show_new);

// The open state of the menu popup kept under the anchor's id joined with "popup".
bool task_popup_open(const Response& anchor);
void toggle_task_popup(const Response& anchor);
void close_task_popup(const Response& anchor);
// The menu (with the new-task row) in a popup below the anchor while it is open.
TaskMenuChoice item_task_popup(const std::vector<AiTask>& tasks, const Response& anchor, const ClipItem& target);
// The same for a target that may be missing, with or without the new-task row.
TaskMenuChoice task_popup(const std::vector<AiTask>& tasks, const Response& anchor,
                          const std::optional<ClipItem>& target, bool show_new);

}  // namespace vorrel
