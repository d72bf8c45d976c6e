#pragma once
// Frames of pixels put on a window with GDI: the program's 0x00RRGGBB words are a
// top-down 32-bit DIB as they are, so SetDIBitsToDevice takes them without a copy.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vorrel::platform::win32 {

// Why a frame cannot be put (empty when it can).
std::string frame_refusal(const uint32_t* pixels, int32_t width, int32_t height);

// One window's last frame, kept to be put again when the window lost its contents.
class KeptFrame {
 public:
  // Puts the frame on `dc` and keeps a copy; false when it was refused.
  bool put(HDC dc, const uint32_t* pixels, int32_t width, int32_t height);
  // The kept frame again; nothing before the first one.
  void put_again(HDC dc);
  uint64_t frames() const;

 private:
  static void draw(HDC dc, const uint32_t* pixels, int32_t width, int32_t height);
  mutable std::mutex mu_;
  std::vector<uint32_t> words_;
  int32_t width_ = 0, height_ = 0;
  uint64_t frames_ = 0;
};

}  // namespace vorrel::platform::win32
