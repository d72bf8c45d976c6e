#pragma once
// What every Processes backend must do alike, run against the fake and the Linux
// backend with the same child program (the helper's modes, see
// support/process_helper.cpp; the fake registers the same modes as functions).
// A backend type gives:
//   static std::unique_ptr<Processes> make();
//   static std::vector<std::string> helper(std::vector<std::string> args);  // the argv running the helper
//   static void set_parent_env(Processes&, const std::string& name, const char* value);  // null: unset
//   static bool ended(Processes&, const std::string& id);  // waits (bounded) until that process is gone
//   static void end(Processes&, const std::string& id);    // kills a process left outside every group
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace vorrel::platform::contract {

// Everything one stream gives until its end.
inline std::string read_to_end(ChildProcess& c, bool err = false) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = err ? c.read_stderr(buf, sizeof buf) : c.read_stdout(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The first line of the output (a pid the helper writes), without its newline.
inline std::string read_line(ChildProcess& c) {
  std::string line;
  char ch;
  while (line.empty() || line.back() != '\n') {
    auto n = c.read_stdout(&ch, 1);
    if (!n || *n == 0) return line;
    line.push_back(ch);
  }
  line.pop_back();
  return line;
}

template <class Backend>
class ProcessContract : public ::testing::Test {
 protected:
  void SetUp() override { procs = Backend::make(); }

  std::unique_ptr<ChildProcess> start(ProcessLaunch launch) {
    auto c = procs->spawn(launch);
    EXPECT_TRUE(c) << c.error().full_text();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    return start(ProcessLaunch{.argv = Backend::helper(std::move(args))});
  }

  std::unique_ptr<Processes> procs;
};

TYPED_TEST_SUITE_P(ProcessContract);

TYPED_TEST_P(ProcessContract, ArgumentsArriveUnchangedWithoutAShell) {
  const std::vector<std::string> args = {"a b", "", "$HOME", "'q' \"d\"", ";|&*?`x`", "ü 你好", "-x", "\n"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c = this->start(argv);
  ASSERT_TRUE(c);
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(read_to_end(*c), expected);
  EXPECT_EQ(c->wait(), (ExitStatus{0, 0}));
}

TYPED_TEST_P(ProcessContract, ExitCodeAndBothOutputs) {
  for (int code : {0, 3, 255}) {
    SCOPED_TRACE(code);
    auto c = this->start({"exit", std::to_string(code)});
    ASSERT_TRUE(c);
    std::string err;
    std::thread err_reader([&] { err = read_to_end(*c, true); });
    EXPECT_EQ(read_to_end(*c), "out");
    err_reader.join();
    EXPECT_EQ(err, "err");
    ExitStatus st = c->wait();
    EXPECT_EQ(st.code, code);
    EXPECT_EQ(st.success(), code == 0);
    EXPECT_EQ(c->try_wait(), st);  // kept once collected
    EXPECT_EQ(c->wait(), st);
    c->kill();  // after the end: harmless
    EXPECT_EQ(c->try_wait(), st);
  }
}

TYPED_TEST_P(ProcessContract, EnvironmentIsCleanOrTheParentsWithEdits) {
  TypeParam::set_parent_env(*this->procs, "VORREL_T_KEEP", "kept");
  TypeParam::set_parent_env(*this->procs, "VORREL_T_DROP", "dropped");
  struct Case {
    bool clean;
    std::vector<std::string> remove;
    std::map<std::string, std::string> set;
    std::string expected;
  };
  const Case cases[] = {
      {true, {}, {{"VORREL_T_NEW", "1"}}, "VORREL_T_KEEP unset\nVORREL_T_DROP unset\nVORREL_T_NEW=1\nPATH unset\n"},
      {false,
       {"VORREL_T_DROP"},
       {{"VORREL_T_NEW", "a=b c"}},
       "VORREL_T_KEEP=kept\nVORREL_T_DROP unset\nVORREL_T_NEW=a=b c\n"},
      {false,
       {"VORREL_T_KEEP"},
       {{"VORREL_T_KEEP", "replaced"}, {"VORREL_T_DROP", ""}},
       "VORREL_T_KEEP=replaced\nVORREL_T_DROP=\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expected);
    std::vector<std::string> names = {"env", "VORREL_T_KEEP", "VORREL_T_DROP"};
    if (k.clean)
      names.insert(names.end(), {"VORREL_T_NEW", "PATH"});
    else if (!k.set.count("VORREL_T_DROP"))
      names.push_back("VORREL_T_NEW");
    auto c = this->start(ProcessLaunch{
        .argv = TypeParam::helper(names), .clean_env = k.clean, .remove_env = k.remove, .set_env = k.set});
    ASSERT_TRUE(c);
    EXPECT_EQ(read_to_end(*c), k.expected);
    c->wait();
  }
  TypeParam::set_parent_env(*this->procs, "VORREL_T_KEEP", nullptr);
  TypeParam::set_parent_env(*this->procs, "VORREL_T_DROP", nullptr);
}

TYPED_TEST_P(ProcessContract, RunsInTheGivenFolder) {
  test::TempDir dir;
  auto c = this->start(ProcessLaunch{.argv = TypeParam::helper({"pwd"}), .cwd = dir.path()});
  ASSERT_TRUE(c);
  std::string got = read_to_end(*c);
  EXPECT_EQ(std::filesystem::path(got), std::filesystem::canonical(dir.path()));
  c->wait();

  auto missing = this->procs->spawn(ProcessLaunch{.argv = TypeParam::helper({"pwd"}), .cwd = dir.path() / "gone"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, PROCESS_START_FAILED);
}

TYPED_TEST_P(ProcessContract, RefusesZeroBytesAndBadNamesBeforeStarting) {
  using namespace std::string_literals;
  auto helper = TypeParam::helper({"echo"});
  const ProcessLaunch cases[] = {
      {.argv = {}},
      {.argv = {""}},
      {.argv = {helper[0], "a\0b"s}},
      {.argv = helper, .cwd = "/tmp/a\0b"s},
      {.argv = helper, .set_env = {{"A", "x\0y"s}}},
      {.argv = helper, .set_env = {{"A=B", "x"}}},
      {.argv = helper, .set_env = {{"", "x"}}},
      {.argv = helper, .set_env = {{"A\0B"s, "x"}}},
      {.argv = helper, .remove_env = {"A\0B"s}},
  };
  for (const auto& launch : cases) {
    auto c = this->procs->spawn(launch);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, PROCESS_START_FAILED);
    EXPECT_FALSE(c.error().causes.empty());
  }
}

TYPED_TEST_P(ProcessContract, AMissingProgramIsAnErrorNamingIt) {
  auto c = this->procs->spawn(ProcessLaunch{.argv = {"vorrel-no-such-program", "x"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, PROCESS_START_FAILED);
  EXPECT_NE(c.error().full_text().find("vorrel-no-such-program"), std::string::npos);
  EXPECT_EQ(this->procs->find_program("vorrel-no-such-program"), std::nullopt);
}

TYPED_TEST_P(ProcessContract, LargeInputWhileTheOutputIsRead) {
  std::string input(8 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 131) >> 7);
  auto c = this->start({"echo"});
  ASSERT_TRUE(c);
  Result<void> written;
  std::thread writer([&] {
    written = c->write_stdin(input);
    c->close_stdin();
    c->close_stdin();  // idempotent
  });
  std::string got = read_to_end(*c);
  writer.join();
  EXPECT_TRUE(written) << written.error().full_text();
  EXPECT_EQ(got.size(), input.size());
  EXPECT_TRUE(got == input);
  EXPECT_EQ(c->wait(), (ExitStatus{0, 0}));
}

TYPED_TEST_P(ProcessContract, KillEndsTheWholeGroup) {
  auto c = this->start({"grandchild"});
  ASSERT_TRUE(c);
  std::string grandchild = read_line(*c);
  ASSERT_FALSE(grandchild.empty());
  EXPECT_EQ(c->try_wait(), std::nullopt);
  c->kill();
  ExitStatus st = c->wait();
  EXPECT_EQ(st.code, std::nullopt);
  EXPECT_NE(st.signal, 0);
  EXPECT_FALSE(st.success());
  EXPECT_TRUE(TypeParam::ended(*this->procs, grandchild));
  EXPECT_EQ(read_to_end(*c), "");
}

TYPED_TEST_P(ProcessContract, DroppingARunningChildEndsItsGroup) {
  auto c = this->start({"grandchild"});
  ASSERT_TRUE(c);
  std::string grandchild = read_line(*c);
  ASSERT_FALSE(grandchild.empty());
  c.reset();
  EXPECT_TRUE(TypeParam::ended(*this->procs, grandchild));
}

// A process that left the group keeps the pipes open; the kill must still wake the
// blocked reads and the blocked write, from another thread.
TYPED_TEST_P(ProcessContract, KillWakesBlockedReadsAndWrites) {
  auto c = this->start({"escape"});
  ASSERT_TRUE(c);
  std::string escaped = read_line(*c);
  ASSERT_FALSE(escaped.empty());
  Result<size_t> out_read, err_read;
  Result<void> written;
  std::thread out_reader([&] {
    char b;
    out_read = c->read_stdout(&b, 1);
  });
  std::thread err_reader([&] {
    char b;
    err_read = c->read_stderr(&b, 1);
  });
  std::thread writer([&] { written = c->write_stdin(std::string(1 << 20, 'x')); });
  Result<ExitStatus> waited = fail("not yet");
  std::thread waiter([&] { waited = c->wait(); });
  c->kill();
  out_reader.join();
  err_reader.join();
  writer.join();
  waiter.join();
  EXPECT_EQ(out_read, size_t{0});
  EXPECT_EQ(err_read, size_t{0});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, PROCESS_STOPPED);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->code, std::nullopt);
  EXPECT_EQ(c->try_wait(), *waited);
  TypeParam::end(*this->procs, escaped);
}

// A waiter that gives up at a stop (the program quits) leaves the process as it was.
TYPED_TEST_P(ProcessContract, AWaitWithAStopEndsAtTheStopOrAtTheExit) {
  auto c = this->start({"grandchild"});
  ASSERT_TRUE(c);
  ASSERT_FALSE(read_line(*c).empty());
  std::stop_source stop;
  std::optional<ExitStatus> waited = ExitStatus{};
  std::thread waiter([&] { waited = c->wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(waited, std::nullopt);
  EXPECT_EQ(c->try_wait(), std::nullopt) << "still running";
  c->kill();
  std::stop_source idle;
  auto ended = c->wait(idle.get_token());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, std::nullopt);
  EXPECT_EQ(c->wait(stop.get_token()), ended) << "an ended process answers even after the stop";
}

TYPED_TEST_P(ProcessContract, WritingToAChildThatEndedFails) {
  auto c = this->start({"exit", "0"});
  ASSERT_TRUE(c);
  EXPECT_EQ(read_to_end(*c), "out");
  c->wait();
  auto w = c->write_stdin(std::string(1 << 20, 'x'));
  EXPECT_FALSE(w);
}

TYPED_TEST_P(ProcessContract, StreamsThatAreNotPiped) {
  auto c = this->start(ProcessLaunch{.argv = TypeParam::helper({"echo"}), .in = Stdio::Null, .err = Stdio::Null});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->write_stdin("x"));
  EXPECT_EQ(read_to_end(*c), "");  // the null device gives no input
  EXPECT_EQ(read_to_end(*c, true), "");
  EXPECT_EQ(c->wait(), (ExitStatus{0, 0}));

  auto quiet = this->start(ProcessLaunch{.argv = TypeParam::helper({"exit", "4"}), .out = Stdio::Null});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(read_to_end(*quiet), "");
  EXPECT_EQ(read_to_end(*quiet, true), "err");
  EXPECT_EQ(quiet->wait().code, 4);
}

REGISTER_TYPED_TEST_SUITE_P(ProcessContract, ArgumentsArriveUnchangedWithoutAShell, ExitCodeAndBothOutputs,
                            EnvironmentIsCleanOrTheParentsWithEdits, RunsInTheGivenFolder,
                            RefusesZeroBytesAndBadNamesBeforeStarting, AMissingProgramIsAnErrorNamingIt,
                            LargeInputWhileTheOutputIsRead, KillEndsTheWholeGroup, DroppingARunningChildEndsItsGroup,
                            KillWakesBlockedReadsAndWrites, AWaitWithAStopEndsAtTheStopOrAtTheExit,
                            WritingToAChildThatEndedFails, StreamsThatAreNotPiped);

}  // namespace vorrel::platform::contract
