#pragma once
// What a finished run leaves: its reply stored on the entry, the list reread, the
// recent task remembered, the toast's text and the quick popup's paste. UI thread only.
#include <cstdint>
#include <optional>
#include <string>

#include "db/item.h"

namespace vorrel {

struct AppState;

// What a result replacing the entry's content keeps as its former clip: the entry's
// own former clip, else the entry as it is. Taken from the list on show, else from
// the store; none when the entry is no longer stored.
std::optional<ClipItem> former_entry_for_result(AppState& app, int64_t item_id);

// Writes a run's reply into the store (as the entry's content when show_task_result
// is on, else as its AI result) and reloads the list. A failed write is ignored.
void store_result_on_entry(AppState& app, int64_t item_id, const std::string& reply,
                           const std::optional<std::string>& session_id, const ClipItem& former);

// Rereads the list and its counts.
void reload_list(AppState& app);

// recent_task becomes the task (saved when it changed; a failed save is ignored).
void remember_recent_task(AppState& app, const std::string& task_name);
// The in-window toast at the end of a successful run.
std::string finished_toast_text(const AppState& app, const std::string& task_name);

// Pastes the result of the quick popup's run into the application in front.
void paste_quick_result(AppState& app, int64_t item_id);

}  // namespace vorrel
