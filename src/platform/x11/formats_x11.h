#pragma once
// The conversions between the clipboard's fixed representations (platform/clipboard.h)
// and what X11 clients put into selections. No X headers: pure byte work.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vorrel::platform::x11 {

// The paths of a file-drop block (wide or single-byte list).
Result<std::vector<std::string>> parse_file_drop(std::string_view block);
// A wide file-drop block of `paths` (UTF-8 in, UTF-16LE in the block).
std::string build_file_drop(const std::vector<std::string>& paths);

// "file://" URIs, one per line ending in CR LF, the path percent-encoded. A path
// that is not absolute has no such URI and fails the whole list.
Result<std::string> paths_to_uri_list(const std::vector<std::string>& paths);
// The local paths of a text/uri-list: comments and URIs other than file URIs on
// this machine are left out.
std::vector<std::string> uri_list_to_paths(std::string_view list);
// x-special/gnome-copied-files: "copy" or "cut", then one URI per line.
Result<std::string> paths_to_gnome_copied_files(const std::vector<std::string>& paths);
std::vector<std::string> gnome_copied_files_to_paths(std::string_view data);

using vorrel::utf16le_to_utf8;
// UTF-8 text as UTF-16LE ending in one 0 unit.
std::string utf8_to_utf16le(std::string_view text);
std::string latin1_to_utf8(std::string_view bytes);
// Characters outside Latin-1 become "?".
std::string utf8_to_latin1(std::string_view text);

// A device-independent bitmap with the 14-byte BMP file header in front.
std::string dib_to_bmp_file(std::string_view dib);
// The bitmap data of a BMP file, without its file header.
Result<std::string> bmp_file_to_dib(std::string_view bmp);

}  // namespace vorrel::platform::x11
