#pragma once
// What the tasks window and the new-task dialog keep between frames, and what they
// call in the rest of the program. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/tasks.h"

namespace vorrel {

struct TaskFilter {
  std::string search;
  // None: every rule ("全部"); "": tasks without a rule ("无"); else that rule's name.
  std::optional<std::string> rule;
  std::optional<TaskKind> kind;
};

// The window's state; it lives for the whole run.
struct TasksWindowState {
  std::optional<size_t> selection;
  TaskFilter filter;
  bool reveal_pending = false;
  bool scroll_to_end = false;
  float pane_height = 0;
  float content_height = 0;
};

struct NewTaskDialog {
  std::string name;
  std::string prompt;
  std::string prompt_image;
  SessionMode session_mode = SessionMode::New;
  PermMode perm_mode = PermMode::Auto;
  bool one_shot = true;
  bool no_thinking = true;
  Executor executor = Executor::Api;
  PdfMode pdf_mode = PdfMode::Auto;
  // Tells the fields of one opening from the next: a field being typed in when the
  // dialog is opened again does not carry its text into the new one.
  uint32_t opening = 0;
};

struct TasksViewState {
  TasksWindowState tasks_window;
  // The new-task dialog's inputs, the opening last drawn and its height.
  NewTaskDialog new_task;
  uint32_t new_task_shown = 0;
  float new_task_height = 0;
  // Raises the rules window ("规则" in the title bar).
  std::function<void()> raise_rules_window;
};

}  // namespace vorrel
