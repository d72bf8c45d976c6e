// The Windows services beyond their contracts: the program search, the command
// interpreter's command line and the quoting rules, with real files and processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/fs.h"
#include "platform/contract/process_contract.h"
#include "platform/fonts.h"
#include "platform/paths.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/text_win32.h"
#include "support/temp_dir.h"

namespace vorrel::platform::win32 {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// As `where` does: every folder of the list in order, the name as given when it has
// an extension, then with each extension of PATHEXT; relative entries never count.
TEST(Win32Paths, ProgramsAreFoundAlongThePathWithTheExtensionsOfPathext) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b 空格");
  touch(dir.path() / "a" / "tool.cmd");
  touch(dir.path() / "b 空格" / "tool.exe");
  touch(dir.path() / "b 空格" / "other.txt");
  SetEnvironmentVariableW(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");
  const std::string list = "relative;" + path_text(dir.path() / "a") + ";\"" + path_text(dir.path() / "b 空格") + "\"";
  auto found = search_programs_on("tool", list);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(fs::equivalent(found[0], dir.path() / "a" / "tool.cmd"));
  EXPECT_TRUE(fs::equivalent(found[1], dir.path() / "b 空格" / "tool.exe"));
  EXPECT_EQ(search_programs_on("other.txt", list).size(), 1u);
  EXPECT_TRUE(search_programs_on("other", list).empty());
  EXPECT_TRUE(search_programs_on("a\\tool", list).empty());
}

TEST(Win32Processes, TheCommandInterpreterGetsTheCommandVerbatim) {
  Win32Processes procs;
  auto argv = procs.shell_command("echo a  \"b c\" & echo %NOT_SET_VORREL%");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "cmd");
  auto child = procs.spawn(ProcessLaunch{.argv = argv, .in = Stdio::Null});
  ASSERT_TRUE(child) << child.error().full_text();
  EXPECT_EQ(contract::read_to_end(**child), "a  \"b c\" \r\n%NOT_SET_VORREL%\r\n");
  EXPECT_EQ((*child)->wait().code, 0);
}

TEST(Win32Processes, ArgumentsAreQuotedForTheRuntimesParser) {
  struct Case {
    std::wstring arg, quoted;
  };
  for (const Case& c :
       {Case{L"plain", L"plain"}, Case{L"", L"\"\""}, Case{L"a b", L"\"a b\""},
        Case{L"say \"hi\"", L"\"say \\\"hi\\\"\""}, Case{L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
        Case{L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""}, Case{L"no\\quote\\", L"no\\quote\\"}}) {
    EXPECT_EQ(quote_argument(c.arg), c.quoted) << narrow(c.arg);
  }
}

// A batch file's arguments pass through the command interpreter, which has no escape
// that is safe with every interpreter for its special characters: an argument with one
// is refused, never passed on.
TEST(Win32Processes, ABatchFileGetsOnlyArgumentsTheInterpreterCannotTurnIntoCommands) {
  test::TempDir dir;
  const fs::path script = dir.path() / "echo args.cmd";
  std::ofstream(script) << "@echo off\r\necho [%~1] [%~2]\r\n";
  Win32Processes procs;
  auto ok = procs.spawn(ProcessLaunch{.argv = {path_text(script), "a b", "--x=C:\\y z"}, .in = Stdio::Null});
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(contract::read_to_end(**ok), "[a b] [--x=C:\\y z]\r\n");
  EXPECT_EQ((*ok)->wait().code, 0);
  for (const std::string bad : {"%PATH%", "q\"&calc", "a & b", "x|y>z", "!v!", "(x)", "^", "line\nbreak"}) {
    auto refused = procs.spawn(ProcessLaunch{.argv = {path_text(script), bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, PROCESS_START_FAILED);
  }
}

// A collection whose faces the font list names one entry each (as Wine lists the
// host's collections) gives each family its own face, not the file's first.
TEST(Win32Fonts, EachFamilyOfACollectionIsItsOwnFace) {
  const auto first = find_font_family("Noto Sans CJK JP");
  if (!first || first->file.extension() != ".ttc")
    GTEST_SKIP() << "the system lists no Noto Sans CJK collection (fonts-noto-cjk on the Linux side of Wine)";
  const struct {
    const char* family;
    int index;
  } cases[] = {{"Noto Sans CJK JP", 0},
               {"Noto Sans CJK KR", 1},
               {"Noto Sans CJK SC", 2},
               {"Noto Sans CJK TC", 3},
               {"Noto Sans Mono CJK SC", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    const auto face = find_font_family(c.family);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->file, first->file);
    EXPECT_EQ(face->index, c.index);
  }
  EXPECT_FALSE(find_font_family("Noto Sans CJK"));
}

}  // namespace
}  // namespace vorrel::platform::win32
