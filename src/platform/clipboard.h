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
// A picture may be offered as any of Png, DibV5 and Dib; the capture logic asks for
// all three, so a backend offers only the ones its system really has.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/text.h"

namespace vorrel::platform {

enum class ClipFormat { Files, Dib, DibV5, Png, UnicodeText };
// Whether the format's bytes are a picture.
inline bool is_picture_format(ClipFormat f) {
  return f == ClipFormat::Png || f == ClipFormat::DibV5 || f == ClipFormat::Dib;
}

struct ClipData {
  ClipFormat format;
  std::string bytes;
};

// The message of the error get_data and set_data give when the clipboard could not be
// opened because someone else holds it (the system's text is the cause); another
// attempt a little later may succeed. Every other error is final for that call.
inline constexpr std::string_view CLIPBOARD_OPEN_FAILED = "打开剪贴板失败";

inline Error clipboard_open_error(std::string system_text) {
  return Error::with_cause(std::string(CLIPBOARD_OPEN_FAILED), std::move(system_text));
}
inline bool is_clipboard_open_error(const Error& e) { return e.message == CLIPBOARD_OPEN_FAILED; }

struct Clipboard {
  virtual ~Clipboard() = default;

  // Whether the clipboard offers the format now; needs no open clipboard.
  virtual bool is_format_available(ClipFormat format) = 0;

  // The same, with the reason when the question could not be answered (an owner that
  // does not answer in time), so that a capture can say which copy it gave up.
  virtual Result<bool> format_offered(ClipFormat format) { return is_format_available(format); }

  // One attempt to fetch one format (the clipboard is opened and closed for it).
  // Fails when the clipboard is busy (clipboard_open_error), the owner does not
  // answer in time, the format is not offered, or the data is larger than
  // `max_bytes` (then nothing larger is kept in memory).
  virtual Result<std::string> get_data(ClipFormat format, uint64_t max_bytes) = 0;

  // The Unicode text as UTF-8 up to its first NUL: get_data(UnicodeText, max_bytes)
  // converted, and failing as that does. A backend whose system keeps UTF-8 gives it
  // without the round trip through UTF-16, which costs megabytes of text two
  // conversions and their buffers.
  virtual Result<std::string> get_text(uint64_t max_bytes) {
    auto units = get_data(ClipFormat::UnicodeText, max_bytes);
    if (!units) return fail(units.error());
    return utf16le_to_utf8(*units);
  }

  // get_text with the text's SHA-256 (sha256_hex). A backend that receives a big text
  // in pieces hashes each piece while the owner sends the next, instead of the whole
  // text after the last one.
  struct HashedText {
    std::string text;
    std::string sha256;
  };
  virtual Result<HashedText> get_hashed_text(uint64_t max_bytes) {
    auto text = get_text(max_bytes);
    if (!text) return fail(text.error());
    std::string hash = sha256_hex(*text);
    return HashedText{std::move(*text), std::move(hash)};
  }

  // get_data(Png, max_bytes), and a PNG that arrives in several pieces is also handed
  // to `on_piece` piece by piece as they come (joined they are the bytes returned), so
  // that its decoding can start while the owner still sends the rest. One that comes
  // in one go is handed over in no piece. A read that fails may have handed some over.
  virtual Result<std::string> get_png_in_pieces(uint64_t max_bytes,
                                                const std::function<void(std::string_view)>& on_piece) {
    (void)on_piece;
    return get_data(ClipFormat::Png, max_bytes);
  }

  // One attempt to empty the clipboard and offer exactly these formats. Busy:
  // clipboard_open_error. A failure after the clipboard was emptied leaves it empty.
  virtual Result<void> set_data(std::vector<ClipData> formats) = 0;

  // A number that changes with every change of the clipboard's content; 0 when the
  // clipboard cannot be watched.
  virtual uint32_t sequence_number() = 0;

  // Runs the change-notification loop on the calling thread: `on_change` is called
  // once per clipboard-update notification, on this thread. A copy another program
  // made after this clipboard was made and before its first loop listened is told as
  // that loop starts. Returns only when the notification source cannot be set up
  // (with the reason) or is shut down.
  virtual Result<void> run_change_loop(const std::function<void()>& on_change) = 0;

  // Ends every running and later run_change_loop (after the notifications already
  // delivered to it); any thread.
  virtual void stop() = 0;
};

}  // namespace vorrel::platform
