#pragma once
// Claude Code's stream-json output: one JSON object per line, turned into the
// events of the conversation.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/session/events.h"

namespace vorrel {

// The events one output line (without its line end) stands for, in order; a line
// that is not a known message gives none. Invalid UTF-8 in the line reads as U+FFFD.
std::vector<SessionEvent> parse_stream_line(std::string_view line);

// One question per element of an AskUserQuestion input's "questions".
std::vector<UserQuestion> parse_questions(const nlohmann::json& questions);

// The button of one "permission_suggestions" entry, none for kinds not offered.
std::optional<PermissionSuggestion> permission_suggestion_label(const nlohmann::json& entry);

}  // namespace vorrel
