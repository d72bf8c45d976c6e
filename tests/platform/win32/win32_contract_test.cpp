// The Windows services meet the same contracts as the fakes and the Linux services.
#include <windows.h>

#include <string>

#include "base/fs.h"
#include "base/hash.h"
#include "platform/contract/file_dialog_contract.h"
#include "platform/contract/instance_contract.h"
#include "platform/contract/integration_contract.h"
#include "platform/contract/notify_contract.h"
#include "platform/contract/process_contract.h"
#include "platform/contract/secret_contract.h"
#include "platform/contract/shell_contract.h"
#include "platform/contract/tray_contract.h"
// windows.h names far and near as macros, which the window suite uses as names.
#undef far
#undef near
#include "platform/contract/window_contract.h"
#include "platform/win32/desktop_contracts_win32.h"
#include "platform/win32/instance_win32.h"
#include "platform/win32/integration_win32.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/secret_win32.h"
#include "platform/win32/text_win32.h"
#include "support/temp_dir.h"

namespace vorrel::platform::contract {
namespace {

using namespace win32;

// The system binds protection to the signed-in user, who cannot be switched inside a
// test: each stand-in user is a protection scope of its own.
struct Win32SecretBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Secret> make(const std::string& user) { return std::make_unique<Win32Secret>("user:" + user); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, SecretContract, Win32SecretBackend);

// Mutex names of the test's own, so that a running copy of the program is not met.
struct Win32InstanceBackend {
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<Instance> make() { return std::make_unique<Win32Instance>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, InstanceContract, Win32InstanceBackend);

// The keys below a key of the test's own under HKEY_CURRENT_USER, the shortcut in a
// folder of its own.
struct Win32IntegrationBackend {
  static const char* unavailable() { return nullptr; }
  Win32IntegrationBackend() : root(L"Software\\VorrelTests\\" + widen(sha256_hex(random_bytes(8)).substr(0, 12))) {}
  ~Win32IntegrationBackend() { RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()); }
  std::unique_ptr<Integration> make() {
    auto i = std::make_unique<Win32Integration>(root, app_data.path());
    made = i.get();
    return i;
  }
  bool has_value(const std::wstring& sub, const wchar_t* name) {
    DWORD type = 0;
    return RegGetValueW(HKEY_CURRENT_USER, made->key(sub).c_str(), name, RRF_RT_REG_SZ, &type, nullptr, nullptr) ==
           ERROR_SUCCESS;
  }
  bool autostart_on() { return has_value(RUN_KEY, APP_VALUE_NAME); }
  bool url_scheme_on() { return has_value(std::wstring(URL_SCHEME_KEY) + L"\\shell\\open\\command", nullptr); }
  bool identity_known() {
    std::error_code ec;
    return std::filesystem::is_regular_file(*made->shortcut_path(), ec);
  }
  std::wstring root;
  test::TempDir app_data;
  Win32Integration* made = nullptr;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, IntegrationContract, Win32IntegrationBackend);

struct Win32ProcessBackend {
  static std::unique_ptr<Processes> make() { return std::make_unique<Win32Processes>(); }
  static std::vector<std::string> helper(std::vector<std::string> args) {
    args.insert(args.begin(), VORREL_PROCESS_HELPER);
    return args;
  }
  static void set_parent_env(Processes&, const std::string& name, const char* value) {
    SetEnvironmentVariableW(widen(name).c_str(), value ? widen(value).c_str() : nullptr);
  }
  static bool ended(Processes&, const std::string& id) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(id)));
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    bool done = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return done;
  }
  static void end(Processes&, const std::string& id) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(id)));
    if (!h) return;
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ProcessContract, Win32ProcessBackend);

// The desktop services' backends are in desktop_contracts_win32.h.
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, NotifyContract, Win32NotifyBackend);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, TrayContract, Win32TrayBackend);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ShellContract, Win32ShellBackend);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, FileDialogContract, Win32FileDialogBackend);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, WindowContract, Win32WindowBackend);

}  // namespace
}  // namespace vorrel::platform::contract
