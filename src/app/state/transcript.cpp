/*
 * Turns an entry's conversation into stored JSON and back. A save maps each ChatLine to a
 * PersistedLine and writes the array as one text; a load parses that text and maps the lines back.
 * Loads also mark the path as usable or unusable, which decides how a later save treats the file
 * found there. Appending goes through conversation_of, which loads the stored lines first, so that
 * rewriting the whole file does not lose them.
 */
#include "app/state/transcript.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "config/paths.h"
#include "config/stored_file.h"

namespace vorrel {

namespace {

// Gathers several lambdas into one callable, so std::visit picks the branch by the kind held, and
// a kind that no branch accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 deduces no aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::string_view kTagKey = "t";

std::optional<JsonError> read_text_field(const JsonValue& v, std::string& out) {
  auto r = json_read_string(v);
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

// Shared by the four kinds that hold only a text. `make` is a plain function pointer, so the
// lambdas passed for it can capture nothing.
JsonResult<PersistedLine> read_text_line(const JsonValue& obj, std::string_view struct_name,
                                         PersistedLine (*make)(std::string)) {
  std::string text;
  const std::array fields{JsonField{"text", true, [&](const JsonValue& v) { return read_text_field(v, text); }}};
  if (auto e = read_record(obj, struct_name, fields)) return std::unexpected(*e);
  return make(std::move(text));
}

JsonResult<PersistedLine> read_tool_line(const JsonValue& obj) {
  PersistedLine::Tool tool;
  const std::array fields{JsonField{"name", true, [&](const JsonValue& v) { return read_text_field(v, tool.name); }},
                          JsonField{"brief", false,
                                    [&](const JsonValue& v) -> std::optional<JsonError> {
                                      // The writer stores a missing brief as null, so this field
                                      // needs the optional reader where `name` takes a plain
                                      // string.
                                      auto r = json_read_opt_string(v);
                                      if (!r) return r.error();
                                      tool.brief = std::move(*r);
                                      return std::nullopt;
                                    }},
                          JsonField{"ok", true, [&](const JsonValue& v) -> std::optional<JsonError> {
                                      auto r = json_read_bool(v);
                                      if (!r) return r.error();
                                      tool.ok = *r;
                                      return std::nullopt;
                                    }}};
  if (auto e = read_record(obj, "Tool", fields)) return std::unexpected(*e);
  return PersistedLine(std::move(tool));
}

// Looks for the tag first, wherever it stands among the members, because it decides which reader
// takes the object.
JsonResult<PersistedLine> read_line(const JsonValue& v) {
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, "internally tagged enum PersistedLine"));
  const JsonValue* tag = nullptr;
  // Goes on after a match so that a second tag is caught: an object with `t` given as "user" and
  // again as "note" is rejected at the end of the second key.
  for (size_t m = 0; m < v.members.size(); ++m) {
    if (v.members[m].first != kTagKey) continue;
    if (tag) return json_fail("duplicate field `t`", v.key_ends[m]);
    tag = &v.members[m].second;
  }
  if (!tag) return json_fail("missing field `t`", v.end);
  auto name = json_read_string(*tag);
  if (!name) return std::unexpected(name.error());
  if (*name == "user")
    return read_text_line(v, "User", [](std::string t) { return PersistedLine(PersistedLine::User{std::move(t)}); });
  if (*name == "assistant")
    return read_text_line(v, "Assistant",
                          [](std::string t) { return PersistedLine(PersistedLine::Assistant{std::move(t)}); });
  if (*name == "thinking")
    return read_text_line(v, "Thinking",
                          [](std::string t) { return PersistedLine(PersistedLine::Thinking{std::move(t)}); });
  if (*name == "note")
    return read_text_line(v, "Note", [](std::string t) { return PersistedLine(PersistedLine::Note{std::move(t)}); });
  if (*name == "tool") return read_tool_line(v);
  return json_fail(
      fmt::format("unknown variant `{}`, expected one of `user`, `assistant`, `thinking`, `tool`, `note`", *name),
      tag->end);
}

// The text of a transcript file when it can be used: read, UTF-8 and parsed.
std::optional<std::vector<PersistedLine>> usable_text(const std::string& bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto parsed = parse_transcript_json(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// An error is dropped here; without the directory the write that follows cannot succeed either.
void create_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
}

// Moves a transcript found at the older location to the current one, byte for byte.
// The older file is deleted only once the copy is safely written.
void move_old_transcript(const fs::path& old_path, const fs::path& new_path, const std::string& bytes) {
  create_parent(new_path);
  // On failure the older file stays, so a later load can find it and try the move again.
  if (!stored_file_write(new_path, bytes)) return;
  std::error_code ec;
  // A failed delete leaves a second copy, which later loads pass over as long as the current file
  // is readable UTF-8.
  fs::remove(old_path, ec);
}

// Keeps an unusable transcript aside now; the file the next save writes is then new.
void set_aside_now(const fs::path& path, std::optional<fs::path>& kept) {
  auto moved = keep_aside(path);
  if (!moved) return;  // the next save tries again and writes nothing until it can
  // The bad file has left this path, so the mark load_transcript put on it is cleared. After a
  // failed move the mark stays and `kept` is not touched.
  stored_file_mark_usable(path);
  kept = std::move(*moved);
}

}  // namespace

std::string_view permission_state_label(PermissionState s) {
  switch (s) {
    case PermissionState::Pending:
      return "重启前未裁决";
    case PermissionState::Allowed:
      return "已允许";
    case PermissionState::Denied:
      return "已拒绝";
    case PermissionState::Revoked:
      return "已撤销";
  }
  // Reached only by a value outside the enum, which then reads as undecided.
  return "重启前未裁决";
}

// Some state is lost on purpose of the stored form: a tool line drops its use id, and a permission
// request becomes a note, so its answers and decision cannot be restored as a card.
PersistedLine chat_line_to_persisted(const ChatLine& line) {
  return std::visit(Overloaded{
                        [](const ChatLine::User& l) { return PersistedLine(PersistedLine::User{l.text}); },
                        [](const ChatLine::Assistant& l) { return PersistedLine(PersistedLine::Assistant{l.text}); },
                        [](const ChatLine::Thinking& l) { return PersistedLine(PersistedLine::Thinking{l.text}); },
                        [](const ChatLine::Tool& l) {
                          // Only Failed is stored as not ok. A tool still Running is saved with ok
                          // true and comes back as Ok.
                          return PersistedLine(PersistedLine::Tool{l.name, l.brief, l.state != ToolState::Failed});
                        },
                        [](const ChatLine::Permission& p) {
                          // An allowed request for a tool named Bash is stored as the note "权限请求:
                          // Bash（已允许）".
                          return PersistedLine(PersistedLine::Note{
                              fmt::format("权限请求: {}（{}）", p.tool, permission_state_label(p.state))});
                        },
                        [](const ChatLine::Note& l) { return PersistedLine(PersistedLine::Note{l.text}); },
                    },
                    line.v);
}

ChatLine persisted_to_chat_line(const PersistedLine& line) {
  return std::visit(
      Overloaded{
          [](const PersistedLine::User& l) { return ChatLine(ChatLine::User{l.text}); },
          [](const PersistedLine::Assistant& l) { return ChatLine(ChatLine::Assistant{l.text}); },
          [](const PersistedLine::Thinking& l) { return ChatLine(ChatLine::Thinking{l.text}); },
          [](const PersistedLine::Tool& l) {
            // The use id was not stored, so a loaded tool line has an empty one and cannot be
            // found by id.
            return ChatLine(ChatLine::Tool{"", l.name, l.brief, l.ok ? ToolState::Ok : ToolState::Failed});
          },
          [](const PersistedLine::Note& l) { return ChatLine(ChatLine::Note{l.text}); },
      },
      line.v);
}

// One user line "hi" gives [{"t":"user","text":"hi"}], and no lines give []. Tags and member names
// here must match those read_line and its readers expect, or saved files are rejected on the next
// load.
void write_transcript_json(const std::vector<PersistedLine>& lines, std::string& out) {
  auto text_line = [&out](std::string_view tag, const std::string& text) {
    out += R"({"t":)";
    json_append_escaped(out, tag);
    out += R"(,"text":)";
    json_append_escaped(out, text);
    out += '}';
  };
  out += '[';
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += ',';
    first = false;
    std::visit(Overloaded{
                   [&](const PersistedLine::User& l) { text_line("user", l.text); },
                   [&](const PersistedLine::Assistant& l) { text_line("assistant", l.text); },
                   [&](const PersistedLine::Thinking& l) { text_line("thinking", l.text); },
                   [&](const PersistedLine::Note& l) { text_line("note", l.text); },
                   [&](const PersistedLine::Tool& l) {
                     out += R"({"t":"tool","name":)";
                     json_append_escaped(out, l.name);
                     out += R"(,"brief":)";
                     // Written as null rather than left out, so a tool object has the same four
                     // members with or without a brief.
                     if (l.brief)
                       json_append_escaped(out, *l.brief);
                     else
                       out += "null";
                     out += l.ok ? R"(,"ok":true})" : R"(,"ok":false})";
                   },
               },
               line.v);
  }
  out += ']';
}

// Works in two stages: json_parse checks the syntax of the whole text, then read_line checks the
// elements. An error from either stage is returned.
JsonResult<std::vector<PersistedLine>> parse_transcript_json(std::string_view text) {
  auto root = json_parse(text);
  if (!root) return std::unexpected(root.error());
  return json_read_list<PersistedLine>(*root, read_line);
}

void save_transcript(const EntryStates& entries, int64_t item_id) {
  const EntryState* entry = find_entry(entries, item_id);
  // A conversation not in memory may still be on disk; going on without lines would replace it
  // with an empty array.
  if (!entry || !entry->chat_lines) return;
  std::vector<PersistedLine> stored;
  stored.reserve(entry->chat_lines->size());
  for (const auto& line : *entry->chat_lines) stored.push_back(chat_line_to_persisted(line));
  std::string out;
  write_transcript_json(stored, out);
  auto path = transcript_path(item_id);
  // The check handed to the write below judges the old file by the same usable_text a load uses,
  // so both agree on what is usable.
  create_parent(path);
  // Silent on purpose: the next change writes the file again.
  (void)stored_file_write(path, out, [](std::string_view old) { return usable_text(std::string(old)).has_value(); });
}

std::vector<ChatLine>& conversation_of(EntryStates& entries, int64_t item_id) {
  // Creates the entry's record when there is none. The returned reference survives the adding of
  // other entries, since std::map does not move its nodes, but not the erasing of this one.
  auto& lines = entries[item_id].chat_lines;
  // Started empty, the conversation's first save would overwrite what was stored.
  if (!lines) lines = load_transcript(item_id).value_or(std::vector<ChatLine>{});
  return *lines;
}

void append_chat_line(EntryStates& entries, int64_t item_id, ChatLine line) {
  // The exact-type branches win over the generic one, which takes the four text kinds. For a tool
  // or a permission, just the fields that reach the stored line are repaired.
  std::visit(Overloaded{
                 [](ChatLine::Tool& l) {
                   make_valid_utf8(l.name);
                   if (l.brief) make_valid_utf8(*l.brief);
                 },
                 [](ChatLine::Permission& p) { make_valid_utf8(p.tool); },
                 [](auto& l) { make_valid_utf8(l.text); },
             },
             line.v);
  conversation_of(entries, item_id).push_back(std::move(line));
  // Comes after the push, since the save writes what `entries` holds.
  save_transcript(entries, item_id);
}

// Tries the current location, then the older one. Valid UTF-8 at the current location settles the
// result even when the parser rejects it; a missing, unreadable or non-UTF-8 file there falls
// through to the older location.
std::optional<std::vector<ChatLine>> load_transcript(int64_t item_id, std::optional<fs::path>* set_aside) {
  auto path = transcript_path(item_id);
  std::optional<std::vector<PersistedLine>> stored;
  // Two layers must both hold a value before there are bytes; the else branch also takes the cases
  // where either is empty.
  auto current = stored_file_read(path);
  if (current && *current && is_valid_utf8(**current)) {
    // A readable file at the current location is the transcript, usable or not.
    stored = usable_text(**current);
    if (!stored) {
      // Marked before the attempt to move it, so the mark remains for the next save when there is
      // no `set_aside` or the move fails.
      stored_file_mark_unusable(path);
      if (set_aside) set_aside_now(path, *set_aside);
      return std::nullopt;
    }
    stored_file_mark_usable(path);
  } else {
    if (current && *current) {  // not UTF-8
      // Dealt with before the fallback, because move_old_transcript may write to this same path.
      stored_file_mark_unusable(path);
      if (set_aside) set_aside_now(path, *set_aside);
    }
    auto old_path = workspace_dir(item_id) / "transcript.json";
    auto old_bytes = read_file(old_path);
    if (!old_bytes) return std::nullopt;
    stored = usable_text(*old_bytes);
    // A rejected older file stays where it is, and nothing is reported for it through `set_aside`.
    if (!stored) return std::nullopt;
    // The lines are already parsed, so they are returned even if the move fails.
    move_old_transcript(old_path, path, *old_bytes);
  }
  // An empty array counts as no conversation, yet its file is valid and has not been marked or set
  // aside as a bad one.
  if (stored->empty()) return std::nullopt;
  std::vector<ChatLine> out;
  out.reserve(stored->size());
  for (const auto& line : *stored) out.push_back(persisted_to_chat_line(line));
  return out;
}

std::string transcript_set_aside_text(const std::filesystem::path& kept) {
  // A path can hold bytes that are not UTF-8, so it is converted before it goes into the toast
  // text.
  return fmt::format("对话记录无法读取，已另存为 {}", utf8_lossy(kept.string()));
}

// The error code keeps a failed check from throwing; it counts as not found. Since nothing is
// parsed, a file holding [] gives true here while load_transcript returns none.
bool transcript_stored(int64_t item_id) {
  std::error_code ec;
  return std::filesystem::exists(transcript_path(item_id), ec) ||
         std::filesystem::exists(workspace_dir(item_id) / "transcript.json", ec);
}

}  // namespace vorrel
