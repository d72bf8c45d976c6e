#pragma once
// The process's own memory. Any thread.

namespace vorrel::platform {

// Hands memory that was freed back to the system. The allocator keeps large freed
// buffers (a big picture's pixels, its transfer) for reuse, and without this the
// process stays as large as its largest capture made it.
void release_free_memory();

}  // namespace vorrel::platform
