#pragma once
// Views of an App's per-entry records as the tests look at them: the ids with a flag,
// the values of a field by id, every waiting card's deadline.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/shell/app.h"
// The views and runs the tests drive.
#include "app/dialogs/install.h"
#include "app/dialogs/task_import.h"
#include "app/runs/balance.h"
#include "app/views/history/bottom_bar.h"
#include "app/views/history/history.h"
#include "app/views/rules/rules_win.h"
#include "app/views/tasks/new_task.h"
#include "app/views/tasks/tasks_win.h"

namespace vorrel {

inline std::set<int64_t> ids_with(const App& app, bool EntryState::*flag) { return entries_with(app.entries, flag); }

// id → value of an optional field, for the entries that have one.
template <class T>
std::map<int64_t, T> values_of(const App& app, std::optional<T> EntryState::*field) {
  std::map<int64_t, T> out;
  for (const auto& [id, e] : app.entries) {
    if (e.*field) out.emplace(id, *(e.*field));
  }
  return out;
}

inline std::set<int64_t> live_session_ids(const App& app) {
  return entries_where(app.entries, [](const EntryState& e) { return e.live_session.has_value(); });
}

// Request id → deadline over every entry.
inline std::map<std::string, MonoClock::time_point> all_deadlines(const App& app) {
  std::map<std::string, MonoClock::time_point> out;
  for (const auto& [id, e] : app.entries) out.insert(e.permission_deadlines.begin(), e.permission_deadlines.end());
  return out;
}

// The entry's conversation in memory, made empty when it has none.
inline std::vector<ChatLine>& chat_lines_of(App& app, int64_t id) {
  auto& lines = app.entries[id].chat_lines;
  if (!lines) lines.emplace();
  return *lines;
}

}  // namespace vorrel
