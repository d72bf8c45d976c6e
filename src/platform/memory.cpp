/*
 * Keeps at most one used string buffer for reuse, in a process-wide slot guarded by a mutex.
 * keep_spare_buffer replaces what is there and take_spare_buffer moves it out; held is both the
 * reported size and the mark that the slot is filled.
 */
#include <mutex>
#include <utility>

#include "platform/memory.h"

namespace vorrel::platform {

namespace {

struct Spare {
  std::mutex mu;
  std::string buffer;
  size_t held = 0;  // its size when given
};

Spare& spare() {
  static Spare s;
  return s;
}

constexpr size_t SPARE_MIN_ROOM = size_t{1} << 20;

}  // namespace

void keep_spare_buffer(std::string&& buffer) {
  std::string given = std::move(buffer);
  if (given.empty() || given.capacity() < SPARE_MIN_ROOM || given.size() > SPARE_BUFFER_MAX_BYTES) return;
  const size_t held = given.size();
  given.clear();
  auto& s = spare();
  std::unique_lock lock(s.mu);
  s.buffer.swap(given);
  s.held = held;
  lock.unlock();
  // `given` now holds the buffer kept before, freed here outside the lock.
}

std::string take_spare_buffer(size_t n) {
  auto& s = spare();
  std::lock_guard lock(s.mu);
  if (s.held == 0 || s.buffer.capacity() < n) return {};
  s.held = 0;
  return std::exchange(s.buffer, {});
}

void drop_spare_buffer() {
  // Declared before the lock, so it is destroyed after the unlock and the memory is freed outside
  // it.
  std::string dropped;
  auto& s = spare();
  std::lock_guard lock(s.mu);
  dropped.swap(s.buffer);
  s.held = 0;
}

size_t spare_buffer_bytes() {
  auto& s = spare();
  std::lock_guard lock(s.mu);
  return s.held;
}

}  // namespace vorrel::platform
