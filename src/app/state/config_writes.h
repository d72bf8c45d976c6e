#pragma once
// The writes of config.json that the tasks, rules and new-task windows make, and the
// refresh of the working copy when a settings window opens. UI thread only.
#include <functional>

#include "base/error.h"
#include "config/config.h"

namespace vorrel {

struct AppState;

// Writes `config` to config.json with the program's secret store.
Result<void> write_config(AppState& app, const Config& config);

// "保存全部": the working copy is written and becomes the saved copy, which the shared
// settings follow; on failure nothing changes.
Result<void> save_working_config(AppState& app);

// A write that goes to the saved copy at once (a switch, a delete, a task saved from
// the new-task dialog): `change` edits the saved copy, which is written; when that
// fails the saved copy goes back to what it was (what config.json still holds) and
// the error is returned. With `apply`, the shared settings follow a successful write.
Result<void> change_saved_config(AppState& app, const std::function<void(Config&)>& change, bool apply = true);

// The working copy becomes a fresh copy of the saved one, as opening the settings or
// the tasks window asks, except for the task and rule lists while they hold edits the
// user has not seen go: with the rules window open (its cards show them) or after an
// import not yet saved, those lists stay as they are.
void refresh_working_config(AppState& app);

}  // namespace vorrel
