#pragma once
// The system clipboard, in the terms the capture logic needs. Data of each format
// travels in one fixed representation whatever the backend's own is:
//   Files       a file-drop block: 20-byte header (offset of the list = 20, 0, 0, 0,
//               wide = 1; little-endian u32 each), then each path in UTF-16LE with a
//               0 unit, then one more 0 unit
//   Dib         a device-independent bitmap: info header (40 bytes or later),
//               colour table or masks, pixels; no 14-byte BMP file header
//   DibV5       the same with a 124-byte header
//   Png         PNG file bytes
//   UnicodeText UTF-16LE text, normally ending in a 0 unit
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorrel::platform {

enum class ClipFormat { Files, Dib, DibV5, Png, UnicodeText };

struct ClipData {
  ClipFormat format;
  std::string bytes;
};

struct Clipboard {
  virtual ~Clipboard() = default;

  // Whether the clipboard offers the format now; needs no open clipboard.
  virtual bool is_format_available(ClipFormat format) = 0;

  // One attempt to fetch one format (the clipboard is opened and closed for it).
  // Fails when the clipboard is busy or the owner does not answer in time, or the
  // format is not offered.
  virtual Result<std::string> get_data(ClipFormat format) = 0;

  // One attempt to empty the clipboard and offer exactly these formats.
  virtual Result<void> set_data(std::vector<ClipData> formats) = 0;

  // A number that changes with every change of the clipboard's content; 0 when the
  // clipboard cannot be watched.
  virtual uint32_t sequence_number() = 0;

  // Runs the change-notification loop on the calling thread: `on_change` is called
  // once per clipboard-update notification, on this thread. Returns only when the
  // notification source cannot be set up (with the reason) or is shut down.
  virtual Result<void> run_change_loop(const std::function<void()>& on_change) = 0;
};

}  // namespace vorrel::platform
