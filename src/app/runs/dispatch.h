#pragma once
// Starting AI task runs on entries, and the live sessions of the entries: which way a
// task runs, the checks before it starts, the two session starters the chat reuses,
// and when a session is let go. Everything here runs on the user-interface thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/session/events.h"
#include "ai/session/handle.h"
#include "app/state/entry_state.h"
#include "base/channel.h"
#include "config/config.h"
#include "config/tasks.h"
#include "db/item.h"

namespace vorrel {

struct AppState;

// One conversation per task name, carried from entry to entry ("reuse"); the agent
// always starts afresh.
bool is_shared_session(const AiTask& task);

// Where a run was asked for. A rule runs on text just copied from elsewhere, so the
// agent asks before every shell command of such a run.
enum class RunOrigin : uint8_t { User, Rule };

// Starts the task on the entry, or says in the in-window toast why it does not.
void run_task(AppState& app, const AiTask& task, const ClipItem& item, RunOrigin origin = RunOrigin::User);

// True when the session started and is registered for the entry; otherwise the
// toast says why.
bool start_agent_session(AppState& app, int64_t item_id, ModelConfig config, std::vector<std::filesystem::path> dirs,
                         bool auto_approve, bool quick, std::vector<std::string> images,
                         RunOrigin origin = RunOrigin::User);
bool start_claude_session(AppState& app, int64_t item_id, std::optional<std::string> resume_id,
                          std::vector<std::filesystem::path> dirs, bool auto_approve, bool no_thinking);

// Starts the session's event relay and stores its handle for the entry (dropping the
// one it had, which ends that session).
void register_session(AppState& app, int64_t item_id, Receiver<SessionEvent> events, SessionHandle handle);

// Removes and drops the entry's live session, if it has one.
void drop_live_session(AppState& app, int64_t item_id);

// Another entry whose live session belongs to the shared task `task_name`.
std::optional<int64_t> find_shared_session_item(const EntryStates& entries, std::string_view task_name,
                                                int64_t item_id);

// Records the task last started on the entry, in memory and in the store (a failed
// write is ignored).
void set_item_task_name(AppState& app, int64_t item_id, const std::string& task_name);

}  // namespace vorrel
