#pragma once
// The system's own open and save dialogs (IFileOpenDialog, IFileSaveDialog). A dialog
// needs a single-threaded COM apartment: it runs on the calling thread when that can be
// one, else on a thread of its own while the caller waits.
#include <cstdint>
#include <functional>

#include "platform/file_dialog.h"

namespace vorrel::platform::win32 {

class Win32FileDialog : public FileDialog {
 public:
  // `owner` gives the window the dialogs are kept above (0: none); asked at each call.
  explicit Win32FileDialog(std::function<uint64_t()> owner = {}) : owner_(std::move(owner)) {}
  FileChoice open_file(const FileDialogOptions& options) override;
  FileChoice save_file(const FileDialogOptions& options) override;

 private:
  FileChoice run(bool save, const FileDialogOptions& options);
  std::function<uint64_t()> owner_;
};

}  // namespace vorrel::platform::win32
