/*
 * Checks a caller's frame, copies it under the mutex and paints from that copy, so a repaint needs
 * nothing more from the caller. Drawing happens with the lock held: a put on another thread cannot
 * replace the words while GDI reads them.
 */
#include "platform/win32/present_win32.h"

namespace vorrel::platform::win32 {

std::string frame_refusal(const uint32_t* pixels, int32_t width, int32_t height) {
  if (!pixels) return "没有像素";
  if (width <= 0 || height <= 0) return "画面尺寸无效";
  // The cap also bounds the copy: 16384 x 16384 pixels of 4 bytes are 1 GiB.
  if (width > 16384 || height > 16384) return "画面过大";
  return {};
}

void KeptFrame::draw(HDC dc, const uint32_t* pixels, int32_t width, int32_t height) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // top row first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(width), static_cast<DWORD>(height), 0, 0, 0, static_cast<UINT>(height),
                    pixels, &bi, DIB_RGB_COLORS);
}

bool KeptFrame::put(HDC dc, const uint32_t* pixels, int32_t width, int32_t height) {
  if (!frame_refusal(pixels, width, height).empty()) return false;
  std::lock_guard lk(mu_);
  words_.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height));
  width_ = width;
  height_ = height;
  ++frames_;
  // Without a `dc` the frame is still kept and counted, ready for put_again.
  if (dc) draw(dc, words_.data(), width_, height_);
  return true;
}

void KeptFrame::put_again(HDC dc) {
  std::lock_guard lk(mu_);
  if (dc && !words_.empty()) draw(dc, words_.data(), width_, height_);
}

uint64_t KeptFrame::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

}  // namespace vorrel::platform::win32
