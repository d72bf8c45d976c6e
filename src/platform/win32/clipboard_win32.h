#pragma once
// The Windows clipboard. Each read and each write opens it once, without an owner
// window, and tries once: while anyone else holds it open (another thread of this
// process too) the call fails with clipboard_open_error. Changes reach a message-only
// window of class "VorrelClipListener" through AddClipboardFormatListener.
#include <memory>
#include <string_view>

#include "platform/clipboard.h"

namespace vorrel::platform::win32 {

inline constexpr wchar_t CLIP_LISTENER_CLASS[] = L"VorrelClipListener";

class Win32Clipboard : public Clipboard {
 public:
  Win32Clipboard();
  ~Win32Clipboard() override;

  // Any thread. The data is never trusted beyond the block that holds it: a text
  // ends at its first 0 unit or at the block's end, a file list must end inside its
  // block (it is then read through DragQueryFileW), and a block over `max_bytes` is
  // refused before anything is copied.
  bool is_format_available(ClipFormat format) override;
  Result<std::string> get_data(ClipFormat format, uint64_t max_bytes) override;
  Result<std::string> get_text(uint64_t max_bytes) override;
  // Any thread. A file list that is not a well-formed block is refused before the
  // clipboard is touched; a text gets the 0 unit it lacks.
  Result<void> set_data(std::vector<ClipData> formats) override;
  // GetClipboardSequenceNumber.
  uint32_t sequence_number() override;
  // The listener window lives on the calling thread for the call; its failure to be
  // made or to listen is the error.
  Result<void> run_change_loop(const std::function<void()>& on_change) override;
  void stop() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The units of a text block up to its first 0 unit or the block's end, when they and
// one 0 unit fit in `max_bytes` ("剪贴板数据过大" otherwise); only as many units as
// could fit are looked at.
Result<std::wstring_view> text_in_block(std::string_view block, uint64_t max_bytes);

}  // namespace vorrel::platform::win32
