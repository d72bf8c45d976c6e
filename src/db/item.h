#pragma once
// One history entry.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorrel {

enum class ItemKind : uint8_t { Text = 0, Image = 1, Files = 2 };

// "text", "image", "files".
const char* item_kind_text(ItemKind k);
// Exactly "image" gives Image, exactly "files" Files, anything else Text.
ItemKind item_kind_from_text(std::string_view s);

struct ClipItem {
  int64_t id = 0;  // 0: not stored
  ItemKind kind = ItemKind::Text;
  std::string content;
  std::optional<std::string> image_path;
  std::string hash;
  bool pinned = false;
  int64_t created_at = 0;
  // What the entry showed before an AI result replaced its content (kind, content
  // and image_path only).
  std::shared_ptr<const ClipItem> orig;
  std::optional<std::string> session_id;
  std::optional<std::string> task_name;
  std::optional<std::string> ai_result;
};

// The first `max_chars` characters by which an entry is shown; only text gets "…".
std::string item_summary(const ClipItem& item, size_t max_chars);

}  // namespace vorrel
