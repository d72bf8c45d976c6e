// Another program on the Windows clipboard, for the clipboard tests:
//   copy TEXT   puts TEXT as CF_UNICODETEXT (the clipboard is emptied first) and ends;
//               the text stays on the clipboard after the program ended
// Exits 0 on success, 3 when the clipboard could not be had.
#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <string>

namespace {

bool copy_text(const wchar_t* text) {
  const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
  // A clipboard held by someone else a moment: try again, as copying programs do.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (OpenClipboard(nullptr)) {
      HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
      void* p = h ? GlobalLock(h) : nullptr;
      if (p) {
        std::memcpy(p, text, bytes);
        GlobalUnlock(h);
      }
      bool ok = p && EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, h);
      CloseClipboard();
      return ok;
    }
    Sleep(5);
  }
  return false;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3 || std::wcscmp(argv[1], L"copy") != 0) return 2;
  return copy_text(argv[2]) ? 0 : 3;
}
