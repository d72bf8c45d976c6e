#pragma once
// Everything the program keeps about one history entry while it runs: its
// conversation, its live session, its runs and turns and its waiting cards (what a view
// remembers of it is in that view's state). One record per entry, so forgetting an entry is one erase and
// a view that needs more adds a field. UI thread only.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ai/session/handle.h"
#include "app/state/chat_line.h"
#include "base/time.h"
#include "config/config.h"

namespace vorrel {

// The last prompt and reply of a one-shot run on an entry; seeds follow-ups.
struct LastExchange {
  std::string task_name;
  std::string prompt;
  std::string reply;
  bool operator==(const LastExchange&) const = default;
};

// A text block of the entry shown as plain text instead of Markdown: the kind of
// block and, where an entry has several of the kind, which one (a chat message by the
// index of its first line, a round by its number).
using RawView = std::pair<uint8_t, size_t>;
inline constexpr uint8_t CHAT_GROUP_VIEW = 0;
inline constexpr uint8_t ROUND_VIEW = 1;

struct EntryState {
  // The live session (at most one) and the serial it was registered under: messages
  // of an older session of the entry are stale.
  std::optional<SessionHandle> live_session;
  std::optional<uint64_t> session_serial;
  // The model configuration the entry's latest session was started with (none: the
  // command-line program's own); its turns cost on that provider.
  std::optional<ModelConfig> session_model;
  // The conversation in memory; none until it is first shown or appended to.
  std::optional<std::vector<ChatLine>> chat_lines;
  // The task of the session run run_task started and that has not ended.
  std::optional<std::string> running_task_name;
  // The Claude Code session id to resume.
  std::optional<std::string> item_session_id;
  // The shared session's task the entry's session belongs to.
  std::optional<std::string> session_task_name;
  // The task last started on the entry.
  std::optional<std::string> item_task_name;
  // The running turn has produced assistant text.
  bool streamed_reply = false;
  // Estimated thinking tokens of the running turn.
  std::optional<uint64_t> thinking_estimate;
  // The waiting cards' deadlines, by request id.
  std::map<std::string, MonoClock::time_point> permission_deadlines;
  std::optional<LastExchange> last_exchange;
  // Files the editing tools reported, and the produced files as last listed.
  std::vector<std::string> touched_files;
  std::optional<std::vector<std::string>> artifact_cache;
  // A run of run_task is in progress on the entry.
  bool running_item = false;
  // A turn is in flight.
  bool chat_busy = false;
  // Stopped by "■ 停止" for the follow-up in flight: its request (and every retry)
  // ends and its answer is dropped.
  std::optional<std::stop_source> followup_stop;
  // One of its cards waits for the user.
  bool pending_permission_item = false;
};

// By entry id, in id order.
using EntryStates = std::map<int64_t, EntryState>;

inline const EntryState* find_entry(const EntryStates& entries, int64_t item_id) {
  auto it = entries.find(item_id);
  return it == entries.end() ? nullptr : &it->second;
}
inline EntryState* find_entry(EntryStates& entries, int64_t item_id) {
  auto it = entries.find(item_id);
  return it == entries.end() ? nullptr : &it->second;
}

// The flag of the entry, false for an entry without state.
inline bool entry_flag(const EntryStates& entries, int64_t item_id, bool EntryState::*flag) {
  const EntryState* s = find_entry(entries, item_id);
  return s && s->*flag;
}

// The ids of the entries whose state meets `pred`.
template <class Pred>
std::set<int64_t> entries_where(const EntryStates& entries, Pred pred) {
  std::set<int64_t> out;
  for (const auto& [id, s] : entries) {
    if (pred(s)) out.insert(id);
  }
  return out;
}
inline std::set<int64_t> entries_with(const EntryStates& entries, bool EntryState::*flag) {
  return entries_where(entries, [flag](const EntryState& s) { return s.*flag; });
}

}  // namespace vorrel
