#pragma once
// What the import and install dialogs keep between frames, and what they call in the
// windows they report to. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/library.h"
#include "websrv/submission.h"

namespace vorrel {

struct PendingImport {
  LibraryPack pack;
  std::vector<std::string> conflicts;
  // The dialog was drawn (it comes to the front in its first frame).
  bool shown = false;
};

struct DialogsState {
  // An import waits for the user's choice.
  std::optional<PendingImport> pending_import;
  float import_dialog_height = 0;
  // The task-library pack waiting for the user, the frames its dialog has shown since
  // it arrived, the "不挂接规则" choice and the GUI time at which it was first drawn.
  std::optional<TaskSubmission> pending_install;
  uint32_t install_frames = 0;
  bool install_skip_rules = false;
  // The user clicked "不挂接规则" for the pack on screen: a change of the same-named
  // choices no longer unticks it (it still ticks it when links would then send copies
  // to a model unasked).
  bool install_skip_rules_clicked = false;
  // Per same-named item of the user's, whether the pack's version replaces it; an
  // item without an answer stays the user's.
  MergeChoices install_choices;
  double install_shown_at = 0;
  // Selects the one task an install added in the open tasks window, and scrolls the
  // open rules window to the rules it added.
  std::function<void(const std::string&)> reveal_installed_task;
  // The protection key was found damaged at start: its problem, while the user has
  // not chosen what to do (renew it, or later).
  std::optional<std::string> broken_key;
  float key_dialog_height = 0;
  std::function<void()> scroll_rules_to_end;
};

}  // namespace vorrel
