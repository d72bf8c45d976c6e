/*
 * Puts off loading GTK until a dialog is wanted: each call first gets the real dialog from
 * loaded(), then passes its options on, or returns the load error as its own result.
 */
#include "platform/x11/file_dialog_x11.h"

#include <mutex>

#include "platform/x11/gtk_loader_x11.h"

namespace vorrel::platform::x11 {

namespace {

// Stands in for the GTK module's dialogs until the first call has loaded it.
class LoadingFileDialog : public FileDialog {
 public:
  explicit LoadingFileDialog(std::function<uint64_t()> parent) : parent_(std::move(parent)) {}

  FileChoice open_file(const FileDialogOptions& options) override {
    auto real = loaded();
    if (!real) return fail(real.error());
    return (*real)->open_file(options);
  }
  FileChoice save_file(const FileDialogOptions& options) override {
    auto real = loaded();
    if (!real) return fail(real.error());
    return (*real)->save_file(options);
  }

 private:
  // The lock covers only the creation, so two first calls make one dialog and an open dialog holds
  // up nobody here. A failed load leaves real_ empty and the next call tries again. The pointer
  // lives as long as this object.
  Result<FileDialog*> loaded() {
    std::lock_guard lk(mu_);
    if (!real_) {
      auto module = gtk_module();
      if (!module) return fail(Error::wrap("无法打开文件对话框", module.error()));
      real_ = (*module)->make_file_dialog(&run_toolkit_start, parent_);
    }
    return real_.get();
  }

  std::function<uint64_t()> parent_;
  std::mutex mu_;
  std::unique_ptr<FileDialog> real_;
};

}  // namespace

std::unique_ptr<FileDialog> make_x11_file_dialog(std::function<uint64_t()> parent) {
  return std::make_unique<LoadingFileDialog>(std::move(parent));
}

}  // namespace vorrel::platform::x11
