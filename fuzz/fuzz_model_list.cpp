// Model lists from a model server.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ai/api/models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vorrel::model_list_ids(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
