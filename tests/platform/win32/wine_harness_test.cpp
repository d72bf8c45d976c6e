// The session scripts/with-wine gives every Windows test: a crash fails at once instead of
// waiting on a dialog, a window keeps Wine's desktop process alive, and the prefix reports
// Windows 10.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/win32/crash_exit_win32.h"

namespace {

constexpr const char* crash_flag = "--crash-now";
constexpr const char* thread_crash_flag = "--crash-in-a-thread";

std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

struct ChildResult {
  bool ended = false;
  DWORD exit_code = 0;
  std::string output;
};

// Runs this program again with `flag`, its output through a pipe, waiting at most `limit_ms`.
ChildResult run_self(const char* flag, DWORD limit_ms) {
  ChildResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start{};
  start.cb = sizeof(start);
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdOutput = write_end;
  start.hStdError = write_end;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring flag_w(flag, flag + strlen(flag));
  std::wstring command = L"\"" + own_path() + L"\" " + flag_w;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                &start, &process);
  CloseHandle(write_end);
  if (started) {
    std::thread reader([&] {
      char buffer[4096];
      DWORD n = 0;
      while (ReadFile(read_end, buffer, sizeof(buffer), &n, nullptr) && n > 0) result.output.append(buffer, n);
    });
    result.ended = WaitForSingleObject(process.hProcess, limit_ms) == WAIT_OBJECT_0;
    if (!result.ended) TerminateProcess(process.hProcess, 1);
    GetExitCodeProcess(process.hProcess, &result.exit_code);
    WaitForSingleObject(process.hProcess, INFINITE);
    reader.join();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  return result;
}

TEST(WineHarness, ACrashEndsTheProgramWithAFailureInsteadOfWaitingOnADialog) {
  // A crash dialog would wait for ever; the bound only tells a hang from an end.
  ChildResult child = run_self(crash_flag, 30000);
  ASSERT_TRUE(child.ended) << "the crashed program was still running after 30 s:\n" << child.output;
  EXPECT_EQ(child.exit_code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)) << child.output;
  EXPECT_NE(child.output.find("about to crash"), std::string::npos) << child.output;
}

// A thread of its own crashes shortly before the program ends: with Wine's debugger
// starting beside the program, the end could come first and report success.
TEST(WineHarness, ACrashInAThreadOfATestProgramEndsItWithTheFault) {
  for (int round = 0; round < 3; ++round) {
    ChildResult child = run_self(thread_crash_flag, 30000);
    ASSERT_TRUE(child.ended) << "the crashed program was still running after 30 s:\n" << child.output;
    EXPECT_EQ(child.exit_code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)) << child.output;
    EXPECT_NE(child.output.find("unhandled exception 0xc0000005"), std::string::npos) << child.output;
  }
}

TEST(WineHarness, AKeeperWindowHoldsTheDesktopForTheWholeRun) {
  EXPECT_NE(FindWindowW(L"VorrelWineKeeper", nullptr), nullptr);
}

TEST(WineHarness, ThePrefixReportsWindows10) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtl_get_version, nullptr);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_EQ(rtl_get_version(&version), 0);
  EXPECT_EQ(version.dwMajorVersion, 10u);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == crash_flag) {
    fputs("about to crash\n", stdout);
    fflush(stdout);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == thread_crash_flag) {
    vorrel::test::end_on_crash();
    HANDLE crashing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread([crashing] {
      SetEvent(crashing);
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    }).detach();
    WaitForSingleObject(crashing, INFINITE);
    Sleep(1000);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
