#pragma once
// The deflate of stored pictures, on its own: zlib's fastest level with the PNG
// encoder's settings (raw stream, 32 KiB window, memory level 8, default strategy),
// taken over whole so that it writes the very bytes zlib writes, and so the stored
// files and their hashes stay what they were, in about half the time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace vorrel {

class PieceCompressor {
 public:
  PieceCompressor();
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // `input` deflated as one call of zlib's deflate on a fresh stream: ended with a
  // sync flush, or as the stream's last block when `last`. The bytes written to
  // `out`, or nothing when they do not fit in `capacity`.
  std::optional<size_t> compress(const uint8_t* input, size_t size, bool last, uint8_t* out, size_t capacity);

  // The same, for input that is still being made: `ready(n)` waits until the first n
  // bytes of `input` are there and returns how many are (fewer than n: they never will
  // be, and nothing is returned). The input is asked for in the steps zlib reads a
  // whole input in, so the bytes written are the same.
  std::optional<size_t> compress(const uint8_t* input, size_t size, bool last, uint8_t* out, size_t capacity,
                                 const std::function<size_t(size_t)>& ready);

  struct State;

 private:
  State* state_;  // from a pool of them, given back when done
};

}  // namespace vorrel
