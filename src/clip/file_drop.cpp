// The file-drop block of a file list, the clipboard's Windows form of copied files.
#include <string>
#include <vector>

#include "base/text.h"
#include "clip/image.h"
#include "clip/image_detail.h"

namespace vorrel {

using image_detail::get_u16;
using image_detail::get_u32;
using image_detail::put_u16;
using image_detail::put_u32;

std::string build_file_drop(const std::vector<std::string>& paths) {
  std::string out;
  put_u32(out, 20);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 1);
  for (const auto& p : paths) {
    for (char16_t u : utf8_to_utf16(p)) put_u16(out, static_cast<uint16_t>(u));
    put_u16(out, 0);
  }
  put_u16(out, 0);
  return out;
}

Result<std::vector<std::string>> parse_file_drop(std::string_view block) {
  if (block.size() < 20) return fail("文件列表数据无效");
  uint32_t offset = get_u32(block, 0);
  bool wide = get_u32(block, 16) != 0;
  if (offset < 20 || offset > block.size()) return fail("文件列表数据无效");
  std::vector<std::string> paths;
  std::u16string units;
  std::string bytes;
  size_t step = wide ? 2 : 1;
  // A name ends at a 0 unit; an empty name (or the end of the block) ends the list.
  for (size_t i = offset; i + step <= block.size(); i += step) {
    uint16_t u = wide ? get_u16(block, i) : static_cast<uint8_t>(block[i]);
    if (u != 0) {
      if (wide)
        units.push_back(static_cast<char16_t>(u));
      else
        bytes.push_back(static_cast<char>(u));
      continue;
    }
    if (units.empty() && bytes.empty()) return paths;
    paths.push_back(wide ? utf16_to_utf8(units) : utf8_lossy(bytes));
    units.clear();
    bytes.clear();
  }
  if (!units.empty() || !bytes.empty()) paths.push_back(wide ? utf16_to_utf8(units) : utf8_lossy(bytes));
  return paths;
}

}  // namespace vorrel
