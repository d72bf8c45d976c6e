/*
 * Checks how the Claude and OpenCode programs are found and turned into a command. find_cli tries
 * the search path first and then a ranked list of fallback locations, while resolve_cli_command
 * prefers a configured path and falls back to the detection result, which is kept for the whole
 * process. The tests build small file trees under a temporary home and point PATH, HOME and the
 * npm variables at them. Since environment and current folder belong to the whole process, the
 * set-up has to come before the look-up it is meant to affect.
 */
#include "ai/cli/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../../config/env_var.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

using namespace vorrel;
namespace stdfs = std::filesystem;

namespace {

// Permissions are set outright in both cases, 0700 or 0600, so calling this again on the same path
// can turn a plain file into an executable one.
void make_file(const stdfs::path& p, bool executable) {
  stdfs::create_directories(p.parent_path());
  test::write_all(p, "#!/bin/sh\n");
  stdfs::permissions(p, executable ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// A machine without either program anywhere: PATH and npm prefixes point into the
// test's own folders only.
struct CleanMachine {
  // Declared first because the members below build their paths from it; being destroyed last, it
  // also outlives them.
  test::TempDataDir env;
  stdfs::path bin1 = env.home() / "bin1", bin2 = env.home() / "bin2";
  test::EnvVar path{"PATH", (bin1.string() + ":relative:" + bin2.string())};
  // Unset, so that only the upper-case variable below supplies an npm prefix.
  test::EnvVar prefix1{"npm_config_prefix", std::nullopt};
  test::EnvVar prefix2{"NPM_CONFIG_PREFIX", (env.home() / "npm-env").string()};
  CleanMachine() {
    stdfs::create_directories(bin1);
    stdfs::create_directories(bin2);
  }
};

// Whether the program is installed outside the test's folders (then "not found"
// cannot be checked on this machine).
bool installed_system_wide(CliKind kind, const stdfs::path& home) {
  // Only locations outside the test's home count, since files under it belong to the test itself.
  for (const auto& p : cli_fallback_locations(kind)) {
    if (!p.starts_with(home.string()) && stdfs::exists(p)) return true;
  }
  return false;
}

}  // namespace

TEST(CliDiscovery, SearchPathFindsExecutablesInOrderAndSkipsOthers) {
  CleanMachine m;
  make_file(m.bin1 / "claude", false);  // not executable: passed over
  make_file(m.bin2 / "claude", true);
  stdfs::create_directories(m.bin1 / "opencode");  // a folder is no program
  EXPECT_EQ(find_cli(CliKind::Claude), (m.bin2 / "claude").string());
  // After the search path find_cli also tries system-wide locations, where a real install would be
  // a rightful hit.
  if (!installed_system_wide(CliKind::OpenCode, m.env.home())) {
    EXPECT_EQ(find_cli(CliKind::OpenCode), std::nullopt);
  }
  // The same file that was passed over above, now executable, so both folders match and are listed
  // in PATH order.
  make_file(m.bin1 / "claude", true);
  EXPECT_EQ(platform::search_path_programs("claude"), (std::vector<stdfs::path>{m.bin1 / "claude", m.bin2 / "claude"}));
}

TEST(CliDiscovery, RelativeSearchPathEntriesAreIgnored) {
  CleanMachine m;
  stdfs::path cwd = stdfs::current_path();
  // From here the PATH entry "relative" would lead to the executable made below, so an empty
  // result can only mean that the entry was skipped.
  stdfs::current_path(m.env.home());
  make_file(m.env.home() / "relative" / "opencode", true);
  EXPECT_TRUE(platform::search_path_programs("opencode").empty());
  // The current folder is shared by the whole process and must be put back before m removes the
  // folder it points into.
  stdfs::current_path(cwd);
}

TEST(CliDiscovery, FallBackLocationsInOrder) {
  CleanMachine m;
  auto claude = cli_fallback_locations(CliKind::Claude);
  ASSERT_GE(claude.size(), 4u);
  EXPECT_EQ(claude[0], (m.env.home() / ".claude/local/claude").string());
  EXPECT_EQ(claude[1], (m.env.home() / "npm-env/bin/claude").string());
  EXPECT_EQ(cli_fallback_locations(CliKind::OpenCode)[0], (m.env.home() / ".opencode/bin/opencode").string());
  // npm's user prefix from ~/.npmrc comes before the usual per-user and global ones.
  test::write_all(m.env.home() / ".npmrc", "registry=x\nprefix = ~/my-npm\n");
  // Asked for again because the first lists were made before .npmrc existed. The "~" in its prefix
  // stands for the home folder.
  auto withrc = cli_fallback_locations(CliKind::OpenCode);
  // An entry that is not listed gets the list's size, so the left side of each comparison below
  // must really be present.
  auto pos = [&](const stdfs::path& p) { return std::find(withrc.begin(), withrc.end(), p.string()) - withrc.begin(); };
  EXPECT_LT(pos(m.env.home() / "my-npm/bin/opencode"), pos(m.env.home() / ".npm-global/bin/opencode"));
  EXPECT_LT(pos(m.env.home() / ".npm-global/bin/opencode"), pos("/usr/local/bin/opencode"));
}

// Each step adds a better-ranked file and leaves the earlier ones in place, so every new result
// shows one location overtaking another.
TEST(CliDiscovery, FallBackUsedWhenSearchPathFindsNothing) {
  CleanMachine m;
  make_file(m.env.home() / "npm-env/bin/opencode", true);
  EXPECT_EQ(find_cli(CliKind::OpenCode), (m.env.home() / "npm-env/bin/opencode").string());
  make_file(m.env.home() / ".opencode/bin/opencode", true);  // the program's own install wins
  EXPECT_EQ(find_cli(CliKind::OpenCode), (m.env.home() / ".opencode/bin/opencode").string());
  make_file(m.bin1 / "opencode", true);  // and the search path wins over both
  EXPECT_EQ(find_cli(CliKind::OpenCode), (m.bin1 / "opencode").string());
}

TEST(CliDiscovery, FallBackPathWithSpaceIsQuoted) {
  test::TempDataDir env;
  stdfs::path home = env.home() / "my home";
  test::EnvVar h{"HOME", home.string()};
  // Names a folder that does not exist, so the search path finds nothing and the fallback under
  // the spaced home is used.
  test::EnvVar path{"PATH", (env.home() / "nothing").string()};
  make_file(home / ".claude/local/claude", true);
  EXPECT_EQ(find_cli(CliKind::Claude), "\"" + (home / ".claude/local/claude").string() + "\"");
}

TEST(CliDiscovery, ResolveConfiguredPath) {
  CleanMachine m;
  stdfs::path spaced = m.env.home() / "a b" / "claude";
  make_file(spaced, true);
  make_file(m.env.home() / "oc", true);
  const auto detected = detect_clis_once().claude;  // whatever this machine has
  // Where want is detected, the configured text names nothing that exists and the kept detection
  // result is returned instead. The first case shows that outer blanks and tabs are trimmed before
  // the look-up.
  struct Case {
    std::string configured;
    std::optional<std::string> want;
  } cases[] = {
      {"  " + (m.env.home() / "oc").string() + " \t", (m.env.home() / "oc").string()},
      {spaced.string(), "\"" + spaced.string() + "\""},
      {(m.env.home() / "a b").string(), "\"" + (m.env.home() / "a b").string() + "\""},  // a folder counts
      {"\"" + spaced.string() + "\"", detected},                                         // already quoted: no such file
      {(m.env.home() / "missing").string(), detected},
      {"", detected},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_cli_command(CliKind::Claude, c.configured), c.want) << c.configured;
}

// A relative path names the file found from the current folder, also once the
// program starts in another folder; a bare name is not looked up on the search path.
TEST(CliDiscovery, RelativeConfiguredPathNamesTheFileFoundHere) {
  CleanMachine m;
  make_file(m.env.home() / "tools" / "claude", true);
  // A decoy on the search path: the bare name below must still give the file in the current
  // folder.
  make_file(m.bin1 / "claude", true);
  const auto before = stdfs::current_path();
  stdfs::current_path(m.env.home());
  auto relative = resolve_cli_command(CliKind::Claude, "tools/claude");
  stdfs::current_path(m.env.home() / "tools");
  auto bare = resolve_cli_command(CliKind::Claude, "claude");
  // Restored before the checks, which expect full paths fixed at the moment of each call.
  stdfs::current_path(before);
  EXPECT_EQ(relative, (m.env.home() / "tools" / "claude").string());
  EXPECT_EQ(bare, (m.env.home() / "tools" / "claude").string());
}

TEST(CliDiscovery, DetectionRunsOnceAndIsKept) {
  // Taken before CleanMachine changes PATH, so the first look-up cannot see the test's folders.
  // Comparing addresses then shows that later calls return the same object.
  const DetectedClis* first = &detect_clis_once();
  CleanMachine m;
  make_file(m.bin1 / "opencode", true);  // installed after the first look-up: not seen
  EXPECT_EQ(&detect_clis_once(), first);
  EXPECT_NE(detect_clis_once().opencode, std::optional<std::string>((m.bin1 / "opencode").string()));
}

// Quoting leaves text that is already quoted alone, so applying it twice does no harm.
// command_program takes the quotes off again but returns a lone quote unchanged. In the last check
// the lines holding nothing, a tab or only spaces are dropped, and the carriage return after "a"
// is trimmed with the blanks.
TEST(CliDiscovery, QuotingAndProgramOfACommand) {
  EXPECT_EQ(quote_if_needed(""), "");
  EXPECT_EQ(quote_if_needed("/usr/bin/claude"), "/usr/bin/claude");
  EXPECT_EQ(quote_if_needed("/a b/claude"), "\"/a b/claude\"");
  EXPECT_EQ(quote_if_needed("\"/a b/claude\""), "\"/a b/claude\"");
  EXPECT_EQ(command_program("\"/a b/claude\""), "/a b/claude");
  EXPECT_EQ(command_program("/usr/bin/claude"), "/usr/bin/claude");
  EXPECT_EQ(command_program("\""), "\"");
  EXPECT_EQ(non_empty_trimmed_lines(" a \r\n\n\t\nb\n  "), (std::vector<std::string>{"a", "b"}));
}
