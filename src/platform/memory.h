#pragma once
// The process's own memory. Any thread.

namespace vorrel::platform {

// Hands memory that was freed back to the system. The allocator keeps large freed
// buffers (a big picture's pixels, its transfer) for reuse, and without this the
// process stays as large as its largest capture made it.
void release_free_memory();

// Makes every large block a mapping of its own, given back to the system when it is
// freed. The allocator otherwise learns from the first big frees to keep blocks of
// that size in its heaps, where they stay resident. Process-wide; call once, early.
void return_large_blocks_on_free();

}  // namespace vorrel::platform
