#pragma once
// The install dialog: the user's confirmation of a task pack that a web page or a
// local program handed to the task-library server. Nothing of a pack reaches the
// configuration before "添加" is clicked. UI thread only.
#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/dialogs/dialogs_state.h"
#include "app/state/app_state.h"
#include "config/config.h"
#include "config/library.h"
#include "ui/paint/painter.h"
#include "websrv/submission.h"

namespace vorrel {

enum class InstallAction : uint8_t { None = 0, Add = 1, Cancel = 2 };

inline constexpr Color INSTALL_WARNING_COLOR = IM_COL32(230, 160, 60, 255);
// "添加" answers only once the pack has been on screen this long, so that a click
// aimed at something else cannot land on a dialog that has just come up.
inline constexpr double INSTALL_ARM_SECS = 0.6;

struct InstallLayout {
  float width = 0;
  float list_height = 0;
};
// The dialog's width and its list's greatest height for a main window of w × h points.
InstallLayout install_layout(float w, float h);

// "3 个任务 · 1 条规则", either half alone when the other count is 0.
std::string install_summary(const LibraryPack& pack);
// Entries of the user's settings the pack would overwrite: task names, then
// "规则「name」" per rule, a rule with the user's tasks linked to it naming them.
std::vector<std::string> install_conflicts(const Config& saved, const LibraryPack& pack);
// A task that runs a session or the agent with automatic permissions.
bool runs_unattended(const AiTask& task);
// Whether the dialog starts with "暂不挂接自动化规则" ticked: a pack from a web page
// that links an unattended task to a rule.
bool install_starts_unlinked(const TaskSubmission& submission);
// The same, or a pack from a web page some of whose links would, with the user's own
// rules kept, send copies to a model with nobody asked (a rule that runs its task
// without the quick-run question).
bool install_starts_unlinked(const Config& saved, const TaskSubmission& submission);
// The same with the same-named items chosen as in `choices`: taking the pack's version
// of a rule can make its links send copies unasked.
bool install_starts_unlinked(const Config& saved, const TaskSubmission& submission, const MergeChoices& choices);
// Whether a newly arrived submission may take the place of the pending one: only
// while that one has not been drawn yet, so a pack on screen is never swapped.
// The label a submission is logged and offered under, and its source.
std::string submission_display_name(const TaskSubmission& s);
std::string submission_source(const TaskSubmission& s);

bool install_may_replace(const DialogsState& view);

// Draws the dialog for one frame and returns the outcome; "添加" gives Add only when
// `armed`.
InstallAction install_dialog(AppState& app, DialogsState& view, const TaskSubmission& submission, ImVec2 screen,
                             bool armed);
// The whole step of a frame: counts the frames, arms "添加" after INSTALL_ARM_SECS
// (on the GUI clock), draws, and acts on the outcome.
void install_dialog_frame(AppState& app, DialogsState& view, ImVec2 screen, FrameRequests& out);

// The two outcomes. A failed save leaves the settings in memory as they were.
void add_submission(AppState& app, DialogsState& view, const TaskSubmission& submission);
void cancel_submission(AppState& app, const TaskSubmission& submission);

}  // namespace vorrel
