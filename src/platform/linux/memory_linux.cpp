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

void tune_allocator() {
  // A fresh mapping costs its page faults again; the big buffers of a capture ask
  // for large pages (prefer_large_pages), which makes that cheap.
  constexpr int LARGE_BLOCK_BYTES = 8 << 20;
  // Only tuning: refused values leave the allocator as it was, which still works.
  (void)mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
  (void)mallopt(M_TRIM_THRESHOLD, 2 * LARGE_BLOCK_BYTES);  // tuning only, as above
  // At most two arenas for all threads: otherwise threads that allocate at the same
  // time get arenas of their own (up to eight per core), each keeping its free pages;
  // a start that ran on two threads left megabytes free in a second one.
  (void)mallopt(M_ARENA_MAX, 2);  // tuning only, as above
}

namespace {

constexpr uintptr_t LARGE_PAGE = uintptr_t{2} << 20;

// Advice for the whole `unit`-sized pages inside [data, data + size) only: it must not
// reach the neighbouring blocks of the heap.
void advise_inside(void* data, size_t size, uintptr_t unit, int advice) {
  auto start = reinterpret_cast<uintptr_t>(data);
  uintptr_t begin = (start + unit - 1) & ~(unit - 1);
  uintptr_t end = (start + size) & ~(unit - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, advice);  // only advice
}

}  // namespace

void advise_large_pages(void* data, size_t size) {
  // Only advice: the block works without huge pages.
  advise_inside(data, size, LARGE_PAGE, MADV_HUGEPAGE);
}

void populate_pages(void* data, size_t size) {
  static const auto PAGE = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The pages put in place in one call instead of one fault each (about 17 us per
  // small page in a virtual machine: 140 ms for a 4K picture's pixels). Only advice:
  // kernels before 5.14 refuse it, and the pages then come by faults as before.
  advise_inside(data, size, PAGE, MADV_POPULATE_WRITE);
}

void prefer_large_pages(void* data, size_t size) {
  advise_large_pages(data, size);
  populate_pages(data, size);
}

}  // namespace vorrel::platform
