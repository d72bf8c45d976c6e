// Clipboard text from other programs, in each form it is offered: UTF-16 as read
// from the clipboard, UTF8_STRING, Latin-1 STRING; the first byte picks the form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "clip/clipboard.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/x11/formats_x11.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace x11 = vorrel::platform::x11;
  std::string text;
  switch (data[0] % 3) {
    case 0: {
      vorrel::platform::fake::FakeClipboard cb;
      cb.offer({{vorrel::platform::ClipFormat::UnicodeText, bytes}});
      auto read = vorrel::read_clipboard(cb);
      (void)read;
      text = x11::utf16le_to_utf8(bytes);
      break;
    }
    case 1:
      text = vorrel::utf8_lossy(bytes);
      break;
    default:
      text = x11::latin1_to_utf8(bytes);
  }
  // What the conversions give is always valid UTF-8 and goes back and forth (a UTF-16
  // clipboard text ends at its first 0 unit).
  if (!vorrel::is_valid_utf8(text)) __builtin_trap();
  if (x11::utf16le_to_utf8(x11::utf8_to_utf16le(text)) != text.substr(0, text.find('\0'))) __builtin_trap();
  (void)x11::utf8_to_latin1(text);
  (void)vorrel::truncate_chars(text, size % 17);
  return 0;
}
