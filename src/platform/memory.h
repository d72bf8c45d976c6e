#pragma once
// The process's own memory. Any thread.
#include <cstddef>

namespace vorrel::platform {

// Hands memory that was freed back to the system. The allocator keeps large freed
// buffers (a big picture's pixels, its transfer) for reuse, and without this the
// process stays as large as its largest capture made it.
void release_free_memory();

// A hint that the fresh block [data, data + size), not yet touched, is about to be
// filled whole: the system may back it with large pages. Where each page touched for
// the first time costs microseconds (a virtual machine), the tens of thousands of
// small pages of a big capture otherwise cost more than the work on them.
void prefer_large_pages(void* data, size_t size);

// Room for `n` elements in a string or vector that is about to be filled with
// megabytes, the new block hinted as above.
template <class Buffer>
void reserve_large(Buffer& buffer, size_t n) {
  if (n <= buffer.capacity()) return;
  buffer.reserve(n);
  prefer_large_pages(buffer.data(), buffer.capacity() * sizeof(*buffer.data()));
}

}  // namespace vorrel::platform
