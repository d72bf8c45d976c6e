/*
 * Shortens an entry to a display label whose source depends on its kind.
 */
#include "db/item.h"

#include "base/text.h"

namespace vorrel {

std::string item_summary(const ClipItem& item, size_t max_chars) {
  switch (item.kind) {
    case ItemKind::Text:
      return truncate_chars(item.content, max_chars);
    case ItemKind::Image:
      return cut_chars("[图片]", max_chars);
    case ItemKind::Files:
      break;
  }
  auto lines = split_lines(item.content);
  if (lines.empty()) return "";
  if (lines.size() == 1) return cut_chars(lines[0], max_chars);
  // Three lines starting with "a" give "a 等 3 个文件"; the limit covers the whole label, so a long
  // first line can cut off the count.
  return cut_chars(lines[0] + " 等 " + std::to_string(lines.size()) + " 个文件", max_chars);
}

}  // namespace vorrel
