#pragma once
// The process's own memory. Any thread.
#include <cstddef>

namespace vorrel::platform {

// Hands memory that was freed back to the system. The allocator keeps large freed
// buffers (a big picture's pixels, its transfer) for reuse, and without this the
// process stays as large as its largest capture made it.
void release_free_memory();

// Blocks of several megabytes (a big capture's transfer, pixels and PNG) become
// mappings of their own, handed back to the system as soon as they are freed, and a
// heap keeps at most a few times that free at its top. Without it the allocator kept
// every block up to the largest one freed so far for reuse, in the heaps of the
// threads that freed them, where release_free_memory does not reach: one 4K picture
// left the process 75 MB larger for good. Call once, early.
void return_large_blocks_when_freed();

// At most two heaps for all threads. The allocator otherwise gives threads that
// allocate at the same time heaps of their own (up to eight per core), each keeping
// its own free pages; this program's threads mostly sleep, and a start that ran on
// two threads left megabytes free in a second heap. Call first thing, before any
// thread starts.
void use_few_heaps();

// A hint that the fresh block [data, data + size), not yet touched, is about to be
// filled whole: the system may back it with large pages and put all its pages in
// place at once. Where each page touched for the first time costs microseconds (a
// virtual machine), the tens of thousands of small pages of a big capture otherwise
// cost more than the work on them.
void prefer_large_pages(void* data, size_t size);

// The large-page hint alone, for a fresh block that is filled in pieces up to a size
// not known beforehand: no page is put in place yet, so room that stays unused costs
// address space only. Each piece's pages then come through populate_pages.
void advise_large_pages(void* data, size_t size);

// Puts the pages of [data, data + size) in place in one call (those not there yet).
void populate_pages(void* data, size_t size);

// Room for `n` elements in a string or vector that is about to be filled with
// megabytes, the new block hinted as above. What the buffer holds is copied in after
// the hint: copied first, a block grown from 4 to 8 MB took 20 ms of page faults.
template <class Buffer>
void reserve_large(Buffer& buffer, size_t n) {
  if (n <= buffer.capacity()) return;
  Buffer grown;
  grown.reserve(n);
  prefer_large_pages(grown.data(), grown.capacity() * sizeof(*grown.data()));
  grown.insert(grown.end(), buffer.begin(), buffer.end());
  buffer.swap(grown);
}

}  // namespace vorrel::platform
