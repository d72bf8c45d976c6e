// Task-library files (a task array or a library object), as imported or submitted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pack = vorrel::parse_library_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pack) return 0;
  auto text = vorrel::export_tasks_json(pack->tasks);
  if (text) (void)vorrel::parse_library_file(*text);
  return 0;
}
