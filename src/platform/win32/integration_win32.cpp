/*
 * Writes and removes the per-user registry entries for start at sign-in and for the URL scheme,
 * and creates the Start Menu shortcut. Turning off an entry that is absent counts as success, so
 * the setters can be repeated. Registry paths go through key() and the link's place through
 * shortcut_path(), which is how the locations given at construction take effect. The shortcut is
 * built in memory through COM and reaches the disk only in the last step, so a failure before that
 * leaves no link file.
 */
#include "platform/win32/integration_win32.h"

#include <windows.h>
// windows.h first: the shell and property headers use its types.
#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <system_error>

#include "base/fs.h"
#include "platform/paths.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace fs = std::filesystem;

namespace {

// PKEY_AppUserModel_ID: {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5.
const PROPERTYKEY APP_USER_MODEL_ID_KEY = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

// The registry functions return their error code rather than setting the last error, so the caller
// hands it in.
std::string in_parens(const char* message, LONG code) {
  return std::string(message) + "（" + win32_code(static_cast<DWORD>(code)) + "）";
}

Result<fs::path> running_executable() {
  auto exe = executable_path();
  if (!exe) return fail(win32_text(GetLastError()));
  return *exe;
}

// Opens or creates the key for writing values, writes `text` as REG_SZ (UTF-16 with
// one terminating zero, counted), and closes the key again.
Result<void> set_reg_string(const std::wstring& sub, const wchar_t* value_name, const std::wstring& text,
                            const char* open_error, const char* write_error) {
  HKEY key = nullptr;
  LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                           &key, nullptr);
  if (r != ERROR_SUCCESS) return fail(in_parens(open_error, r));
  // The size is in bytes and counts the terminator: 20 characters give (20 + 1) * 2 = 42.
  r = RegSetValueExW(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return fail(in_parens(write_error, r));
  return {};
}

// Without the quotes a path with a space, such as C:\My Apps\v.exe, could be cut at the space when
// the command line is parsed.
std::wstring quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

// COM on this thread for the duration of a call (when it was not on already).
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComScope() {
    // S_FALSE (COM already on in this mode) is a success too and needs its own CoUninitialize; a
    // thread already in another mode gives a failure, which must not be balanced.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

std::string hresult_text(HRESULT hr) { return win32_text(static_cast<DWORD>(hr)); }

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

}  // namespace

// With the root Software\T, the subkey Run becomes Software\T\Run; with no root it is returned
// unchanged.
std::wstring Win32Integration::key(const std::wstring& sub) const {
  return key_root_.empty() ? sub : key_root_ + L"\\" + sub;
}

std::optional<fs::path> Win32Integration::shortcut_path() const {
  auto base = app_data_.empty() ? roaming_app_data_dir() : std::optional<fs::path>(app_data_);
  if (!base) return std::nullopt;
  return *base / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Vorrel.lnk";
}

Result<void> Win32Integration::set_autostart(bool on) {
  HKEY run = nullptr;
  LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, key(RUN_KEY).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                           nullptr, &run, nullptr);
  if (r != ERROR_SUCCESS) return fail(in_parens("打开启动项注册表键失败", r));
  if (on) {
    auto exe = running_executable();
    if (!exe) {
      RegCloseKey(run);
      return fail(exe.error());
    }
    std::wstring text = quoted(*exe);
    r = RegSetValueExW(run, APP_VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  } else {
    r = RegDeleteValueW(run, APP_VALUE_NAME);
    // Already absent is the state asked for.
    if (r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;
  }
  RegCloseKey(run);
  if (r != ERROR_SUCCESS) return fail(in_parens("写入启动项失败", r));
  return {};
}

Result<void> Win32Integration::set_url_scheme(bool on) {
  const std::wstring scheme = key(URL_SCHEME_KEY);
  if (!on) {
    // Removes the key together with its subkeys, shell\open\command included.
    LONG r = RegDeleteTreeW(HKEY_CURRENT_USER, scheme.c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return fail(in_parens("删除协议注册失败", r));
    return {};
  }
  constexpr const char* OPEN_ERROR = "打开协议注册表键失败";
  constexpr const char* WRITE_ERROR = "写入协议注册表值失败";
  if (auto r = set_reg_string(scheme, nullptr, L"URL:Vorrel 任务库", OPEN_ERROR, WRITE_ERROR); !r) return r;
  // The shell recognises a class as a URL scheme by the presence of this value.
  if (auto r = set_reg_string(scheme, L"URL Protocol", L"", OPEN_ERROR, WRITE_ERROR); !r) return r;
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  // Windows puts the opened URL in place of %1, and the quotes keep it one argument. Creating this
  // key also creates the shell and open keys above it.
  return set_reg_string(scheme + L"\\shell\\open\\command", nullptr, quoted(*exe) + L" \"%1\"", OPEN_ERROR,
                        WRITE_ERROR);
}

Result<void> Win32Integration::ensure_app_identity() {
  // A refusal of the id is not fatal: the shortcut still names it.
  (void)SetCurrentProcessExplicitAppUserModelID(APP_USER_MODEL_ID);
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  auto link = shortcut_path();
  if (!link) return fail("无 config 目录");
  std::error_code ec;
  fs::create_directories(link->parent_path(), ec);
  if (ec) return fail(Error::with_cause(path_text(link->parent_path()), ec.message()));
  // One that is there stays as it is, whatever its target.
  if (fs::exists(*link, ec)) return {};

  // Declared before the COM pointers and so destroyed after them: each Release must come before
  // CoUninitialize.
  ComScope com;
  ComPtr<IShellLinkW> shell_link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(shell_link.out()));
  if (FAILED(hr) || !shell_link.p) return fail(hresult_text(hr));
  hr = shell_link->SetPath(exe->c_str());
  if (FAILED(hr)) return fail(hresult_text(hr));
  ComPtr<IPropertyStore> store;
  hr = shell_link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(store.out()));
  if (FAILED(hr) || !store.p) return fail(hresult_text(hr));
  PROPVARIANT id;
  PropVariantInit(&id);
  id.vt = VT_LPWSTR;
  // Borrows a constant string that COM did not allocate, so PropVariantClear must not be called on
  // this variant.
  id.pwszVal = const_cast<wchar_t*>(APP_USER_MODEL_ID);
  hr = store->SetValue(APP_USER_MODEL_ID_KEY, id);
  // The id has to be committed to the link before Save, or the file would be written without it.
  if (SUCCEEDED(hr)) hr = store->Commit();
  if (FAILED(hr)) return fail(hresult_text(hr));
  ComPtr<IPersistFile> file;
  hr = shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out()));
  if (FAILED(hr) || !file.p) return fail(hresult_text(hr));
  hr = file->Save(link->c_str(), TRUE);
  if (FAILED(hr)) return fail(hresult_text(hr));
  return {};
}

}  // namespace vorrel::platform::win32
