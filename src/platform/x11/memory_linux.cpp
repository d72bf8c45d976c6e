#include <malloc.h>

#include "platform/memory.h"

namespace vorrel::platform {

void release_free_memory() {
  // Every arena, not only the main one: the buffers of a capture are freed on the
  // threads that made them.
  (void)malloc_trim(0);
}

void return_large_blocks_on_free() {
  // Setting the threshold also ends glibc's raising of it after each large free.
  // Blocks of this size cost a fresh mapping each, little beside filling them.
  constexpr int LARGE_BLOCK_BYTES = 1 << 20;
  (void)mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
}

}  // namespace vorrel::platform
