// The process's memory on Windows. The C runtime allocates from the process heap,
// whose low-fragmentation front end is on by default and which hands blocks above
// its threshold (512 KiB on 64-bit systems) straight back to the system when freed:
// the tuning the allocator needs elsewhere is the system's default here.
#include <windows.h>

#include <malloc.h>

#include "platform/memory.h"

namespace vorrel::platform {

void release_free_memory() {
  // Gives back the free pages at the heaps' ends; blocks in use stay where they are.
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

void tune_allocator() {}

void advise_large_pages(void*, size_t) {
  // Large pages need a privilege ordinary users lack; the normal pages serve.
}

void populate_pages(void* data, size_t size) {
  // The pages put in place in one call rather than one fault each (Windows 8 and later).
  WIN32_MEMORY_RANGE_ENTRY range{data, size};
  PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);
}

void prefer_large_pages(void* data, size_t size) {
  advise_large_pages(data, size);
  populate_pages(data, size);
}

}  // namespace vorrel::platform
