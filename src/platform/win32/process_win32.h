#pragma once
// Child processes on Windows: CreateProcessW from an argument vector quoted by the
// rules the C runtime parses back, without a console window, each child in a job
// object of its own (a kill ends the whole tree), its streams named pipes whose
// overlapped reads and writes a kill wakes.
#include <string>
#include <vector>

#include "platform/process.h"

namespace vorrel::platform::win32 {

struct Win32Processes : Processes {
  Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch) override;
  // "cmd" "/c" and the command: the command interpreter gets the command verbatim
  // (it parses its own command line), never quoted as an argument.
  std::vector<std::string> shell_command(const std::string& command) override;
  std::optional<std::filesystem::path> find_program(const std::string& name) override;
};

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring quote_argument(const std::wstring& arg);
// The command line for `program` and its arguments (argv[1]...). The command
// interpreter's "/c" takes the rest of the line as it is; a batch file's arguments
// pass through the command interpreter, which knows no safe escape for its special
// characters (% ! " & | < > ^ ( ) and line breaks): those are refused, never passed on
// where they could change the command.
Result<std::wstring> command_line(const std::filesystem::path& program, const std::vector<std::string>& argv);

// The exit code a kill gives the processes it ends.
inline constexpr unsigned KILLED_EXIT_CODE = 0xC000013A;

}  // namespace vorrel::platform::win32
