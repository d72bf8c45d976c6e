#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include "platform/memory.h"

namespace vorrel::platform {

void release_free_memory() {
  // Every arena, not only the main one: the buffers of a capture are freed on the
  // threads that made them.
  (void)malloc_trim(0);
}

void prefer_large_pages(void* data, size_t size) {
  // Only whole large pages inside the block: the hint must not reach the
  // neighbouring blocks of the heap.
  constexpr uintptr_t LARGE_PAGE = uintptr_t{2} << 20;
  auto start = reinterpret_cast<uintptr_t>(data);
  uintptr_t begin = (start + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  uintptr_t end = (start + size) & ~(LARGE_PAGE - 1);
  // Only advice: the copy works without huge pages.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vorrel::platform
