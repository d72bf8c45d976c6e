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
// MADV_COLLAPSE of Linux 6.1, which the C library's headers here may not name yet.
#ifdef MADV_COLLAPSE
constexpr int COLLAPSE = MADV_COLLAPSE;
#else
constexpr int COLLAPSE = 25;
#endif

uintptr_t small_page() {
  static const auto PAGE = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return PAGE;
}

// Advice for the whole `unit`-sized pages inside [data, data + size) only: it must not
// reach the neighbouring blocks of the heap. A unit whose first small page `data`
// starts in counts as inside: what lies before `data` there is in `data`'s own small
// page (a big block's header, on a block the system mapped on a large-page boundary),
// which any advice on the block's first page reaches anyway.
void advise_inside(void* data, size_t size, uintptr_t unit, int advice) {
  auto start = reinterpret_cast<uintptr_t>(data);
  uintptr_t begin = (start + unit - 1) & ~(unit - 1);
  if (const uintptr_t down = start & ~(unit - 1); start - down < small_page()) begin = down;
  uintptr_t end = (start + size) & ~(unit - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, advice);  // only advice
}

}  // namespace

void advise_large_pages(void* data, size_t size) {
  // Only advice: the block works without huge pages.
  advise_inside(data, size, LARGE_PAGE, MADV_HUGEPAGE);
  // On a block mapped on a large-page boundary the allocator wrote its header into the
  // first small page before the advice, and that large page would go on in small pages
  // (some 500 faults as it fills): it becomes one large page now. Only advice: kernels
  // before 6.1 refuse it.
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = start & ~(LARGE_PAGE - 1);
  if (start - first < small_page() && first + LARGE_PAGE <= start + size)
    (void)madvise(reinterpret_cast<void*>(first), LARGE_PAGE, COLLAPSE);  // only advice
}

void populate_pages(void* data, size_t size) {
  // The pages put in place in one call instead of one fault each (about 17 us per
  // small page in a virtual machine: 140 ms for a 4K picture's pixels). Only advice:
  // kernels before 5.14 refuse it, and the pages then come by faults as before.
  advise_inside(data, size, small_page(), MADV_POPULATE_WRITE);
}

void prefer_large_pages(void* data, size_t size) {
  advise_large_pages(data, size);
  populate_pages(data, size);
}

}  // namespace vorrel::platform
