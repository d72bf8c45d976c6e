#pragma once
// The editor of the selected task, the right pane of the tasks window: every field of
// the task bound in place to the working copy, the explanation of how an entry
// reaches the model, and the placeholder warning. It writes nothing to disk; the
// switch, the delete and "清空会话" are requests the window applies. UI thread only.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/views/tasks/tasks_win.h"
#include "config/config.h"
#include "config/sessions.h"

namespace vorrel {

// A rule as the editor offers it: its name and whether it asks first.
using RuleChoice = std::pair<std::string, bool>;

struct TaskEditorInputs {
  std::vector<AiTask>& tasks;
  // The selected task when it is shown under the list's filter.
  std::optional<size_t> selected;
  const Config& saved;
  const std::vector<bool>& changed;
  const CliSessionMap& cli_sessions;
  const ApiSessionMap& api_sessions;
  const std::vector<RuleChoice>& rule_choices;
};

void task_detail_editor(const TaskEditorInputs& in, TasksWindowRequests& req);

// The rule combo's closed text for a task's `rule`.
std::string rule_combo_text(const std::string& rule, const std::vector<RuleChoice>& choices);

}  // namespace vorrel
