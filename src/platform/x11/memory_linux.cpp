#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/memory.h"

namespace vorrel::platform {

void release_free_memory() {
  // Every arena, not only the main one: the buffers of a capture are freed on the
  // threads that made them.
  (void)malloc_trim(0);
}

void return_large_blocks_when_freed() {
  // A fresh mapping costs its page faults again; the big buffers of a capture ask
  // for large pages (prefer_large_pages), which makes that cheap.
  constexpr int LARGE_BLOCK_BYTES = 8 << 20;
  // Only tuning: refused values leave the allocator as it was, which still works.
  (void)mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
  (void)mallopt(M_TRIM_THRESHOLD, 2 * LARGE_BLOCK_BYTES);  // tuning only, as above
}

void use_few_heaps() {
  (void)mallopt(M_ARENA_MAX, 2);  // tuning only: a refusal leaves the default
}

void prefer_large_pages(void* data, size_t size) {
  // Only whole pages inside the block: the advice must not reach the neighbouring
  // blocks of the heap.
  constexpr uintptr_t LARGE_PAGE = uintptr_t{2} << 20;
  static const auto PAGE = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<uintptr_t>(data);
  uintptr_t begin = (start + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  uintptr_t end = (start + size) & ~(LARGE_PAGE - 1);
  // Only advice: the copy works without huge pages.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  begin = (start + PAGE - 1) & ~(PAGE - 1);
  end = (start + size) & ~(PAGE - 1);
  // The pages put in place in one call instead of one fault each (about 17 us per
  // small page in a virtual machine: 140 ms for a 4K picture's pixels). Only advice:
  // kernels before 5.14 refuse it, and the pages then come by faults as before.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace vorrel::platform
