#pragma once
// The transcript of an entry's conversation: transcripts/<id>.json in the data
// directory, a compact JSON array of tagged lines, rewritten whole after every
// change and read once when the entry's conversation is first shown.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/state/chat_line.h"
#include "app/state/entry_state.h"
#include "base/json.h"

namespace vorrel {

// A line as stored; the "t" tag of each kind is its JSON tag.
struct PersistedLine {
  using User = chat_text::User;
  using Assistant = chat_text::Assistant;
  using Thinking = chat_text::Thinking;
  struct Tool {
    std::string name;
    std::optional<std::string> brief;
    bool ok = true;
    bool operator==(const Tool&) const = default;
  };
  using Note = chat_text::Note;

  std::variant<User, Assistant, Thinking, Tool, Note> v;

  // Only from a kind: asked whether it converts from anything else (an expected of
  // itself, say), the answer must not need this constructor.
  template <class T>
  requires(std::is_same_v<T, User> || std::is_same_v<T, Assistant> || std::is_same_v<T, Thinking> ||
           std::is_same_v<T, Tool> || std::is_same_v<T, Note>) PersistedLine(T line)
      : v(std::move(line)) {}  // NOLINT: a line converts from each kind
  bool operator==(const PersistedLine&) const = default;
};

// "重启前未裁决", "已允许", "已拒绝", "已撤销".
std::string_view permission_state_label(PermissionState s);

PersistedLine chat_line_to_persisted(const ChatLine& line);
ChatLine persisted_to_chat_line(const PersistedLine& line);

// Appends the compact JSON array of `lines` to `out`.
void write_transcript_json(const std::vector<PersistedLine>& lines, std::string& out);

// Reads a transcript text strictly: one array of tagged objects, nothing but white
// space around it; one bad element rejects the whole text.
JsonResult<std::vector<PersistedLine>> parse_transcript_json(std::string_view text);

// Writes the entry's conversation from `entries` (nothing when it has none). Failures
// are silent: the conversation in memory stays the working copy and the next change
// writes again. A transcript that failed to load is kept aside before it is replaced.
void save_transcript(const EntryStates& entries, int64_t item_id);

// The entry's conversation in memory; one not yet there continues the stored
// transcript (or starts empty without one).
std::vector<ChatLine>& conversation_of(EntryStates& entries, int64_t item_id);

// Appends a line to the entry's conversation and saves it. Its texts are kept as
// valid UTF-8 (an invalid sequence becomes U+FFFD), so the line in memory is the line
// read back after a restart.
void append_chat_line(EntryStates& entries, int64_t item_id, ChatLine line);

// The stored conversation, or none when there is no usable transcript (missing,
// unreadable, not UTF-8, rejected, or an empty array). A transcript found only at the
// older workspace location is moved to the current one. With `set_aside`, a file at
// the current location that cannot be used is kept aside at once (as the next save
// would), and the name it was kept under is given there to be told to the user.
std::optional<std::vector<ChatLine>> load_transcript(int64_t item_id,
                                                     std::optional<std::filesystem::path>* set_aside = nullptr);

// "对话记录无法读取，已另存为 <path>": the toast for a transcript set aside on load.
std::string transcript_set_aside_text(const std::filesystem::path& kept);

// A transcript file of the entry is on disk (at either location), usable or not.
bool transcript_stored(int64_t item_id);

}  // namespace vorrel
