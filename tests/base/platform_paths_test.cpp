/*
 * Checks where the platform layer finds its folders and its own binary, and that the fake process
 * layer behaves like real launches. The path test changes environment variables step by step, so
 * each expectation depends on the settings left by the lines before it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fake/process_fake.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

using namespace vorrel;

TEST(PlatformPaths, RoamingFolderFollowsXdgThenHome) {
  test::TempDataDir env;  // sets HOME, clears XDG_DATA_HOME
  EXPECT_EQ(platform::roaming_app_data_dir(), env.home() / ".local" / "share");
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(platform::roaming_app_data_dir(), std::filesystem::path("/tmp/xdg-data"));
  setenv("XDG_DATA_HOME", "relative/ignored", 1);  // relative values are invalid by the XDG rules
  EXPECT_EQ(platform::roaming_app_data_dir(), env.home() / ".local" / "share");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  // With both variables gone there is no base folder to build on, so the result is empty rather
  // than a relative path.
  EXPECT_EQ(platform::roaming_app_data_dir(), std::nullopt);
}

TEST(PlatformPaths, ExecutablePathIsThisTestBinary) {
  auto p = platform::executable_path();
  ASSERT_TRUE(p);
  // Tied to the name of the built test program; renaming that target breaks this line.
  EXPECT_EQ(p->filename(), "vorrel_base_tests");
}

TEST(PlatformFakes, ScriptedProgramAndRecordedLaunch) {
  platform::fake::FakeProcesses procs;
  procs.add_program("prog", [](platform::fake::FakeProcessIo& io) {
    io.write_stdout("hello " + io.argv().at(1));
    return 7;
  });
  auto c = procs.spawn({.argv = {"prog", "a b"}});
  ASSERT_TRUE(c);
  char buf[16];
  // "hello a b" is 9 bytes, so one read into 16 takes it all. The buffer gets no terminator to
  // rely on, hence the explicit length below.
  EXPECT_EQ(*(*c)->read_stdout(buf, sizeof buf), 9u);
  EXPECT_EQ(std::string(buf, 9), "hello a b");
  EXPECT_EQ(*(*c)->read_stdout(buf, sizeof buf), 0u);  // end of stream
  // The value returned by the scripted function becomes the exit code.
  EXPECT_EQ((*c)->wait().code, 7);
  EXPECT_EQ(procs.launches().at(0).argv.at(1), "a b");
  EXPECT_FALSE(procs.spawn({.argv = {"unknown"}}));  // not registered: start fails
  EXPECT_EQ(procs.find_program("prog"), std::filesystem::path("/fake/bin/prog"));
}
