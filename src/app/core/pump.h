#pragma once
// The event pump: once per frame, on the user-interface thread, everything the
// background threads reported is applied to the App, in the order it was sent.
#include <cstdint>
#include <optional>
#include <string>

#include "ai/session/events.h"
#include "db/item.h"

namespace vorrel {

struct App;

// Reloads the list when a capture changed the store, then applies every waiting
// message. Never waits.
void pump_events(App& app);

// What a result replacing the entry's content keeps as its former clip: the entry's
// own former clip, else the entry as it is. Taken from the list on show, else from
// the store; none when the entry is no longer stored.
std::optional<ClipItem> former_entry_for_result(App& app, int64_t item_id);

// Writes a run's reply into the store (as the entry's content when show_task_result
// is on, else as its AI result) and reloads the list. A failed write is ignored.
void store_result_on_entry(App& app, int64_t item_id, const std::string& reply,
                           const std::optional<std::string>& session_id, const ClipItem& former);

// Rereads the list and its counts.
void reload_list(App& app);

// recent_task becomes the task (saved when it changed; a failed save is ignored).
void remember_recent_task(App& app, const std::string& task_name);
// The in-window toast at the end of a successful run.
std::string finished_toast_text(const App& app, const std::string& task_name);

}  // namespace vorrel
