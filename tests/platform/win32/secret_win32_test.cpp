// Key protection and the stores on Windows, with real files and real processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "platform/contract/process_contract.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/secret_win32.h"
#include "platform/win32/text_win32.h"
#include "support/temp_dir.h"

namespace vorrel::platform::win32 {
namespace {

// Wine's data protection is bound to no user or machine: a blob made anywhere
// unprotects everywhere, so what differs between users cannot be checked there.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A protected blob names the user's master key it was made with (a GUID after the
// version, the provider GUID and the master key version); another user's or
// machine's blob names a key this user does not have, and must be refused.
TEST(Win32Secret, AKeyProtectedForAnotherUserIsRefused) {
  if (under_wine()) GTEST_SKIP() << "Wine's DPAPI ignores the user and machine a blob was made for";
  Win32Secret secret;
  auto sealed = secret.protect("sk-another-users-key");
  ASSERT_TRUE(sealed) << sealed.error().full_text();
  ASSERT_GT(sealed->size(), 40u);
  std::string foreign = *sealed;
  for (size_t i = 24; i < 40; ++i) foreign[i] = static_cast<char>(foreign[i] ^ 0x5a);
  auto got = secret.unprotect(foreign);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "数据无法解密");
}

TEST(Win32Secret, TheProgramsOwnProtectionRoundTrips) {
  Win32Secret secret;
  for (const std::string& plain : {std::string(), std::string("sk-ant-api03-密钥"), std::string(100000, 'k')}) {
    auto sealed = secret.protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().full_text();
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    EXPECT_EQ(secret.unprotect(*sealed), plain);
  }
  // Protected in a scope, refused without it: the scope is really mixed in.
  auto scoped = Win32Secret("scope").protect("sk-x");
  ASSERT_TRUE(scoped);
  EXPECT_FALSE(secret.unprotect(*scoped));
}

std::string run_helper(const std::filesystem::path& data, std::vector<std::string> args, int& code) {
  args.insert(args.begin(), VORREL_STORE_HELPER);
  Win32Processes procs;
  auto child = procs.spawn(ProcessLaunch{.argv = args, .set_env = {{"VORREL_DATA_DIR", path_text(data)}}});
  if (!child) {
    ADD_FAILURE() << child.error().full_text();
    code = -1;
    return {};
  }
  std::string err;
  std::string out = contract::read_to_end(**child);
  err = contract::read_to_end(**child, true);
  code = (*child)->wait().code.value_or(-1);
  if (code != 0) ADD_FAILURE() << err;
  return out;
}

// A configuration with a key and an entry written by one start are read back by the
// next one, and the key is in no file of the data directory in clear.
TEST(Win32Stores, ConfigAndHistoryWrittenByOneStartAreReadByTheNext) {
  test::TempDir dir;
  const std::filesystem::path data = dir.path() / "数据 folder";
  const std::string key = "sk-live-4f9c2b7e1d0a";
  int code = 0;
  run_helper(data, {"write", key, "剪贴板 entry"}, code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(run_helper(data, {"read"}, code), key + "\n剪贴板 entry\n");
  EXPECT_EQ(code, 0);

  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    ++files;
    auto bytes = read_file(e.path());
    ASSERT_TRUE(bytes) << path_text(e.path());
    EXPECT_EQ(bytes->find(key), std::string::npos) << path_text(e.path());
  }
  EXPECT_GE(files, 2u);
  auto config = read_file(data / "config.json");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("vorrel-protected:v1:"), std::string::npos);
}

}  // namespace
}  // namespace vorrel::platform::win32
