#pragma once
// Links and files opened with the user's default programs (ShellExecuteExW), and a file
// shown selected in its folder by Explorer.
#include <string>

#include "platform/shell.h"

namespace vorrel::platform::win32 {

class Win32Shell : public Shell {
 public:
  // `explorer`: the file manager that takes "/select,"; tests give a stand-in.
  explicit Win32Shell(std::wstring explorer = L"explorer.exe") : explorer_(std::move(explorer)) {}
  Result<void> open(const std::string& url_or_path) override;
  // Explorer with "/select," and the file when it is there, else the folder it was in.
  Result<void> reveal(const std::filesystem::path& file) override;

 private:
  std::wstring explorer_;
};

// What a link becomes before it is handed over: the characters a command line would
// split it at or read (the space, the double quote, controls) percent-encoded, which
// browsers read as the same address. Paths and other text stay as they are.
std::wstring link_for_shell(const std::string& url_or_path);

}  // namespace vorrel::platform::win32
