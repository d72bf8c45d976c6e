#include <malloc.h>

#include "platform/memory.h"

namespace vorrel::platform {

void release_free_memory() {
  // Every arena, not only the main one: the buffers of a capture are freed on the
  // threads that made them.
  (void)malloc_trim(0);
}

}  // namespace vorrel::platform
