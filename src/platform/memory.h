#pragma once
// The process's own memory. Any thread.
#include <cstddef>
#include <string>

namespace vorrel::platform {

// Hands memory that was freed back to the system. The allocator keeps large freed
// buffers (a big picture's pixels, its transfer) for reuse, and without this the
// process stays as large as its largest capture made it.
void release_free_memory();

// Sets the allocator up for how this program uses memory: a few threads that mostly
// sleep, and blocks of several megabytes (a big capture's transfer, pixels and PNG)
// that live briefly. Such blocks go back to the system as soon as they are freed, and
// freed memory is not kept in many per-thread pools, where release_free_memory does
// not reach (left as it was, one 4K picture kept the process 75 MB larger for good).
// Only tuning: where the system refuses it the allocator still works. Call first
// thing, before any thread starts; later calls change nothing.
void tune_allocator();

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

// A big read's buffer whose bytes are done with (a picture's transfer, once decoded),
// kept for the next picture's read: its pages are in place, where a fresh block's
// pages cost milliseconds to put in place for a 4K picture, and tens in a virtual
// machine whose host takes free memory back. One buffer is kept, the last one given;
// one without bytes, with less than a megabyte of room or more than
// SPARE_BUFFER_MAX_BYTES of bytes is freed at once. Whoever keeps one drops it again
// after a while. Any thread.
inline constexpr size_t SPARE_BUFFER_MAX_BYTES = size_t{64} << 20;
void keep_spare_buffer(std::string&& buffer);
// The kept buffer, emptied, when it has room for `n` bytes (it stays kept otherwise);
// else an empty string.
std::string take_spare_buffer(size_t n);
// Frees the kept buffer, if any.
void drop_spare_buffer();
// The bytes the kept buffer held when it was given, 0 without one: for tests.
size_t spare_buffer_bytes();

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
