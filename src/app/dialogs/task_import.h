#pragma once
// Task export and import: the tasks of the working copy written to a JSON file, and a
// task file or task pack merged into the working copy, asking first when names are
// taken. Neither writes config.json: "保存全部" does. UI thread only; the native file
// dialogs block it while open.
#include <string>
#include <vector>

#include "config/library.h"

#include "app/dialogs/dialogs_state.h"

namespace vorrel {

struct AppState;

inline constexpr const char* EXPORT_FILE_NAME = "vorrel-tasks.json";
inline constexpr const char* JSON_FILTER_NAME = "JSON 文件";

enum class ImportChoice { None, Overwrite, KeepExisting, Cancel };

void export_tasks(AppState& app);
void import_tasks(AppState& app, DialogsState& view);
// Merges the pack into the working copy and says what it did in the toast.
void apply_task_import(AppState& app, const LibraryPack& pack, bool overwrite);

// The dialog's body and its row of buttons.
ImportChoice import_dialog(const PendingImport& pending);
ImportChoice import_conflict_choice();
// One frame of the dialog while an import waits for the user.
void import_dialog_frame(AppState& app, DialogsState& view);

}  // namespace vorrel
