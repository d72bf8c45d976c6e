// File lists from other programs: the file-drop block, text/uri-list and GNOME's
// copied-files form; the first byte picks the form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clip/image.h"
#include "platform/x11/formats_x11.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace x11 = vorrel::platform::x11;
  switch (data[0] % 4) {
    case 0:
      (void)vorrel::parse_file_drop(bytes);
      break;
    case 1:
      (void)x11::parse_file_drop(bytes);
      break;
    case 2:
      (void)x11::uri_list_to_paths(bytes);
      break;
    default:
      (void)x11::gnome_copied_files_to_paths(bytes);
  }
  return 0;
}
