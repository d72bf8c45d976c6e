/*
 * Shows one native open or save dialog and turns its outcome into a FileChoice: a path, an empty
 * optional when the user cancels, or an error. Both public calls go through run, which gets a
 * single-threaded apartment, on the calling thread or on a helper thread it joins, and calls
 * show_dialog there. That function sets the dialog up, blocks in Show and reads the chosen path.
 * For a save it also attaches a TypedName, whose record of the typed name replaces the last
 * component of the dialog's result.
 */
#include "platform/win32/file_dialog_win32.h"

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include "base/thread.h"
#include "platform/win32/com_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

// `step` names the COM call that failed, which tells the failures of one dialog apart.
Error dialog_error(const char* step, HRESULT hr) {
  return win32_error(std::string("无法显示文件对话框 (") + step + ")", static_cast<DWORD>(hr));
}

// Keeps the name in the file name field when the user confirms it: a dialog may add
// the file type's extension to a name that has another one (Wine's does), where the
// user's own extension stands.
// A COM object is released, never deleted through its interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TypedName : public IFileDialogEvents {
 public:
  // The name as it stood at the last confirmation; empty when the listener was not attached or no
  // name could be read.
  std::wstring typed;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IFileDialogEvents) {
      *out = static_cast<IFileDialogEvents*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the stack of the call that shows the dialog, past the dialog's last use.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // S_OK lets the dialog close; a failure code here would keep it open. GetFileName hands over
  // memory of the COM task allocator, hence CoTaskMemFree.
  HRESULT STDMETHODCALLTYPE OnFileOk(IFileDialog* d) override {
    wchar_t* name = nullptr;
    if (SUCCEEDED(d->GetFileName(&name)) && name) {
      typed = name;
      CoTaskMemFree(name);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnFolderChanging(IFileDialog*, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFolderChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnSelectionChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShareViolation(IFileDialog*, IShellItem*, FDE_SHAREVIOLATION_RESPONSE*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnTypeChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override { return S_OK; }
};
#pragma GCC diagnostic pop

// One dialog on a thread that is in a single-threaded apartment.
FileChoice show_dialog(bool save, const FileDialogOptions& options, HWND owner) {
  Com<IFileDialog> dialog;
  HRESULT hr = CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                save ? IID_IFileSaveDialog : IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog.p));
  if (FAILED(hr) || !dialog.p) return std::unexpected(dialog_error("CoCreateInstance", hr));
  FILEOPENDIALOGOPTIONS flags = 0;
  // The default options are read first so that the flags are added to them. FOS_FORCEFILESYSTEM
  // limits the choice to items with a file system path, which the SIGDN_FILESYSPATH request below
  // depends on.
  dialog.p->GetOptions(&flags);
  flags |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
  flags |= save ? FOS_OVERWRITEPROMPT : FOS_FILEMUSTEXIST;
  dialog.p->SetOptions(flags);
  if (!options.title.empty()) dialog.p->SetTitle(widen(options.title).c_str());
  std::wstring filter_name, filter_patterns;
  if (options.filter && !options.filter->extensions.empty()) {
    filter_name = widen(options.filter->name);
    // Extensions png and jpg become the single pattern string "*.png;*.jpg".
    for (const auto& ext : options.filter->extensions) {
      if (!filter_patterns.empty()) filter_patterns += L";";
      filter_patterns += L"*." + widen(ext);
    }
    const COMDLG_FILTERSPEC file_type{filter_name.c_str(), filter_patterns.c_str()};
    dialog.p->SetFileTypes(1, &file_type);
    // File type indexes count from 1, not 0.
    dialog.p->SetFileTypeIndex(1);
    // A name typed with an extension of its own keeps it; one without gets this.
    if (save) dialog.p->SetDefaultExtension(widen(options.filter->extensions.front()).c_str());
  }
  if (save && !options.proposed_name.empty()) dialog.p->SetFileName(widen(options.proposed_name).c_str());
  TypedName typed;
  DWORD cookie = 0;
  // If Advise fails, `typed` stays empty and the name in the dialog's own result stands.
  const bool advised = save && SUCCEEDED(dialog.p->Advise(&typed, &cookie));
  hr = dialog.p->Show(owner);
  // Detached before any return below: `typed` is declared after `dialog`, so it is destroyed
  // before the dialog is released.
  if (advised) dialog.p->Unadvise(cookie);
  // Cancelling is a success without a path. This test has to come before FAILED, which holds for
  // the cancel code too.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::filesystem::path>{};
  if (FAILED(hr)) return std::unexpected(dialog_error("Show", hr));
  Com<IShellItem> item;
  hr = dialog.p->GetResult(&item.p);
  if (FAILED(hr) || !item.p) return std::unexpected(dialog_error("GetResult", hr));
  wchar_t* path = nullptr;
  hr = item.p->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr) || !path) return std::unexpected(dialog_error("GetDisplayName", hr));
  std::filesystem::path chosen(path);
  CoTaskMemFree(path);
  if (save) {
    // The typed text may be a whole path, so just its last component is taken and the folder comes
    // from the result. With "notes.md" typed and C:\docs\notes.md.txt returned, the choice is
    // C:\docs\notes.md when it reaches with_filter_extension.
    const std::filesystem::path name = std::filesystem::path(typed.typed).filename();
    if (!name.empty()) chosen = chosen.parent_path() / name;
    chosen = with_filter_extension(std::move(chosen), options.filter);
  }
  return std::optional<std::filesystem::path>(std::move(chosen));
}

}  // namespace

FileChoice Win32FileDialog::run(bool save, const FileDialogOptions& options) {
  // Asked on the calling thread, even when the dialog then runs on another.
  HWND owner = owner_ ? reinterpret_cast<HWND>(static_cast<uintptr_t>(owner_())) : nullptr;
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // S_FALSE, for a thread already in such an apartment, is a success as well and must be balanced
  // by CoUninitialize. show_dialog has released its COM pointers once it returns, as they must be
  // before the apartment is left.
  if (SUCCEEDED(init)) {
    FileChoice got = show_dialog(save, options, owner);
    CoUninitialize();
    return got;
  }
  // The calling thread is in the multithreaded apartment.
  FileChoice got = std::unexpected(Error("无法显示文件对话框"));
  // The captured references stay valid because the caller joins before it returns. If
  // CoInitializeEx fails on this thread, `got` keeps the error it was given above.
  auto t = spawn_thread("file_dialog", [&] {
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
      got = show_dialog(save, options, owner);
      CoUninitialize();
    }
  });
  if (!t) return std::unexpected(Error::wrap("无法显示文件对话框", t.error()));
  t->join();
  return got;
}

FileChoice Win32FileDialog::open_file(const FileDialogOptions& options) { return run(false, options); }
FileChoice Win32FileDialog::save_file(const FileDialogOptions& options) { return run(true, options); }

}  // namespace vorrel::platform::win32
