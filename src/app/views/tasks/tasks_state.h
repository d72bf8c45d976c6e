#pragma once
// What the tasks window and the new-task dialog keep between frames, and what they
// call in the rest of the program. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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
  // The frame the window was last drawn in: a gap means it opens again.
  int drawn_frame = -1;
  // A delete waiting for its question: the task's index and name when asked.
  std::optional<std::pair<size_t, std::string>> delete_question;
  // A close that would throw unsaved edits away, waiting for its question.
  bool discard_question = false;
  // A question comes up in the next frame: it takes the front.
  bool question_opening = false;
  // The name field of the task just added takes the keyboard.
  bool focus_new_name = false;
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
  // Closing the dialog with text typed asks first.
  bool new_task_discard = false, new_task_discard_opening = false;
  // Raises the rules window ("规则" in the title bar).
  std::function<void()> raise_rules_window;
};

}  // namespace vorrel
