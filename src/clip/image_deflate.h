#pragma once
// The deflate of stored pictures, on its own: zlib's fastest level with the PNG
// encoder's settings (raw stream, 32 KiB window, memory level 8, default strategy),
// taken over whole so that it writes the very bytes zlib writes, and so the stored
// files and their hashes stay what they were, in about half the time.
#include <cstddef>
#include <cstdint>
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

  struct State;

 private:
  State* state_;  // from a pool of them, given back when done
};

}  // namespace vorrel
