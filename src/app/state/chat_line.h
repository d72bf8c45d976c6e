#pragma once
// The lines of an entry's conversation as the program holds them in memory.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/session/events.h"

namespace vorrel {

enum class ToolState : uint8_t { Running = 0, Ok = 1, Failed = 2 };

enum class PermissionState : uint8_t { Pending = 0, Allowed = 1, Denied = 2, Revoked = 3 };

// The user's answer while a question card is open: chosen option positions in the
// order they were picked, and the free text typed after "其他:".
struct QuestionAnswer {
  std::vector<size_t> selected;
  std::string custom;
  bool operator==(const QuestionAnswer&) const = default;
};

// A permission or question request of a session as it came, with the user's
// answers and decision.
struct PermissionPrompt : session_event::PermissionRequest {
  std::vector<QuestionAnswer> answers;
  PermissionState state = PermissionState::Pending;
  bool operator==(const PermissionPrompt&) const = default;
};

// The kinds of line that are only a text, shared with the stored form.
namespace chat_text {
struct User {
  std::string text;
  bool operator==(const User&) const = default;
};
struct Assistant {
  std::string text;
  bool operator==(const Assistant&) const = default;
};
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
}  // namespace chat_text

struct ChatLine {
  using User = chat_text::User;
  using Assistant = chat_text::Assistant;
  using Thinking = chat_text::Thinking;
  struct Tool {
    std::string tool_use_id;
    std::string name;
    std::optional<std::string> brief;
    ToolState state = ToolState::Running;
    bool operator==(const Tool&) const = default;
  };
  using Permission = PermissionPrompt;
  using Note = chat_text::Note;

  std::variant<User, Assistant, Thinking, Tool, Permission, Note> v;

  template <class T>
  ChatLine(T line) : v(std::move(line)) {}  // NOLINT: a line converts from each kind
  bool operator==(const ChatLine&) const = default;
};

}  // namespace vorrel
