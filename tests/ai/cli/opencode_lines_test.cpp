/*
 * Feeds single JSON lines to read_opencode_line and checks both places where it leaves its
 * results: the run state, which gathers session id, text and error, and the events sent on a
 * channel. A text piece goes to both, a tool call becomes an event, and an error is kept in the
 * state alone. LineRun holds a fresh state and channel, and a test drains the events after its
 * lines have been read. Input that is malformed, of the wrong type or not valid UTF-8 is covered
 * as well.
 */
#include "ai/cli/opencode_lines.h"

#include <gtest/gtest.h>

#include <variant>

using namespace vorrel;
namespace ev = session_event;

namespace {

// Lines as OpenCode 1.19 writes them.
const char* const STEP_START =
    R"({"type":"step_start","timestamp":1797329984004,"sessionID":"ses_A","part":{"id":"prt_1","messageID":"msg_1",)"
    R"("sessionID":"ses_A","type":"step-start"}})";
const char* const TEXT_LINE =
    R"({"type":"text","timestamp":1797329984005,"sessionID":"ses_A","part":{"id":"prt_2","messageID":"msg_1",)"
    R"("sessionID":"ses_A","type":"text","text":"Hello from mock","time":{"start":1797329983941,"end":1797329983961}}})";
const char* const ERROR_LINE =
    R"({"type":"error","timestamp":1797330131526,"sessionID":"ses_B","error":{"name":"APIError","data":{"message":)"
    R"("Cannot connect to API: ECONNREFUSED","isRetryable":true,"metadata":{"url":"http://127.0.0.1:1/v1/chat/completions"}}}})";

// Both arguments are pasted in as raw JSON, so each must end with its own comma or be empty to
// leave the member out. With `"tool":"bash",` and "" the call has a name but no input.
std::string tool_line(const std::string& tool_member, const std::string& input_member) {
  return R"({"type":"tool_use","sessionID":"ses_A","part":{"callID":"call_1",)" + tool_member +
         R"("state":{"status":"completed",)" + input_member + R"("output":"ok"}}})";
}

struct LineRun {
  CliRunState state;
  Receiver<SessionEvent> rx;
  Sender<SessionEvent> tx;
  LineRun() {
    // The pair is unpacked into locals first, since a structured binding can't assign to existing
    // members.
    auto [t, r] = make_channel<SessionEvent>();
    tx = std::move(t);
    rx = std::move(r);
  }
  std::vector<SessionEvent> events() { return rx.drain(); }
};

}  // namespace

TEST(OpenCodeLines, RecordedRunGivesAnswerAndSession) {
  LineRun run;
  for (const char* line : {STEP_START, TEXT_LINE}) read_opencode_line(line, run.state, run.tx);
  EXPECT_EQ(run.state.session_id, "ses_A");
  EXPECT_EQ(run.state.collected, "Hello from mock");
  EXPECT_EQ(run.state.error, std::nullopt);
  auto events = run.events();
  // Two lines but one event: step_start sends nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::Text>(events[0]).text, "Hello from mock");
}

TEST(OpenCodeLines, PiecesJoinAndSessionIdFollowsTheLatestLine) {
  LineRun run;
  read_opencode_line(R"({"type":"text","sessionID":"s1","part":{"text":"Hel"}})", run.state, run.tx);
  // Has no sessionID, so "s1" from the line before must survive it.
  read_opencode_line(R"({"type":"text","part":{"text":"lo"}})", run.state, run.tx);
  EXPECT_EQ(run.state.session_id, "s1");
  // A new session id counts even when the line brings no text; no event is sent for it.
  read_opencode_line(R"({"type":"text","sessionID":"s2","part":{}})", run.state, run.tx);
  // Members of the wrong type are treated as absent: 5 doesn't replace "s2" and 7 adds no text,
  // which leaves "Hel" + "lo" and two events.
  read_opencode_line(R"({"type":"text","sessionID":5,"part":{"text":7}})", run.state, run.tx);
  EXPECT_EQ(run.state.collected, "Hello");
  EXPECT_EQ(run.state.session_id, "s2");
  EXPECT_EQ(run.events().size(), 2u);
}

TEST(OpenCodeLines, AStrayByteCostsACharacterNotThePiece) {
  LineRun run;
  // The byte ff can't occur in UTF-8. It is replaced by U+FFFD (ef bf bd) and the rest of the line
  // is still read.
  read_opencode_line("{\"type\":\"text\",\"part\":{\"text\":\"BAD \xff\"}}", run.state, run.tx);
  // c3 opens a two-byte character which the closing quote cuts short. Only c3 may be replaced: if
  // the quote went with it, the string would have no end.
  read_opencode_line("{\"type\":\"error\",\"error\":{\"name\":\"E\xc3\"}}", run.state, run.tx);
  EXPECT_EQ(run.state.collected, "BAD \xef\xbf\xbd");
  EXPECT_EQ(run.state.error, "E\xef\xbf\xbd");
  auto events = run.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::Text>(events[0]).text, "BAD \xef\xbf\xbd");
}

TEST(OpenCodeLines, Errors) {
  // The text comes from data.message, else from the error's name, else it is a fixed one. A
  // message that isn't a string, such as 3, counts as missing.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {ERROR_LINE, "Cannot connect to API: ECONNREFUSED"},
      {R"({"type":"error","error":{"name":"ProviderAuthError","data":{}}})", "ProviderAuthError"},
      {R"({"type":"error","error":{"data":{"message":3}}})", "未知错误"},
      {R"({"type":"error"})", "未知错误"},
  };
  for (const auto& c : cases) {
    LineRun run;
    read_opencode_line(R"({"type":"text","part":{"text":"before"}})", run.state, run.tx);
    read_opencode_line(c.line, run.state, run.tx);
    EXPECT_EQ(run.state.error, c.error) << c.line;
    EXPECT_EQ(run.state.collected, "before");  // the text stays: the run fails on the error
  }
}

TEST(OpenCodeLines, ToolCallsWithMappedNames) {
  // The lower-case names of the editing tools are mapped by exact match, so "WRITE" and "bash"
  // pass unchanged. A tool name that is missing or no string gets a fixed one. The brief is the
  // input's filePath or command, and is absent when the input is missing or no object.
  struct Case {
    std::string line;
    std::string name;
    std::optional<std::string> brief;
  } cases[] = {
      {tool_line(R"("tool":"write",)", R"("input":{"filePath":"/w/a.txt","content":"x"},)"), "Write", "/w/a.txt"},
      {tool_line(R"("tool":"edit",)", R"("input":{"filePath":"/w/b.txt"},)"), "Edit", "/w/b.txt"},
      {tool_line(R"("tool":"multiedit",)", ""), "MultiEdit", std::nullopt},
      {tool_line(R"("tool":"notebookedit",)", R"("input":"x",)"), "NotebookEdit", std::nullopt},
      {tool_line(R"("tool":"Write",)", ""), "Write", std::nullopt},
      {tool_line(R"("tool":"WRITE",)", ""), "WRITE", std::nullopt},
      {tool_line(R"("tool":"bash",)", R"("input":{"command":"ls -la"},)"), "bash", "ls -la"},
      {tool_line(R"("tool":1,)", ""), "工具", std::nullopt},
      {tool_line("", ""), "工具", std::nullopt},
  };
  for (const auto& c : cases) {
    LineRun run;
    read_opencode_line(c.line, run.state, run.tx);
    auto events = run.events();
    ASSERT_EQ(events.size(), 1u) << c.line;
    const auto& use = std::get<ev::ToolUse>(events[0]);
    EXPECT_EQ(use.id, "call_1");
    EXPECT_EQ(use.name, c.name) << c.line;
    EXPECT_EQ(use.brief, c.brief) << c.line;
  }
  LineRun run;
  // Even an empty part is reported as a tool call, with an empty id; at(0) would throw if no event
  // had been sent.
  read_opencode_line(R"({"type":"tool_use","part":{}})", run.state, run.tx);
  EXPECT_EQ(std::get<ev::ToolUse>(run.events().at(0)).id, "");
}

TEST(OpenCodeLines, BrokenLinesChangeNothingAndNoSenderStillRecords) {
  LineRun run;
  // One line is cut off inside a string, the other has text after its object. Both are dropped
  // whole, so the sessionID they start with isn't taken either.
  read_opencode_line(R"({"type":"text","sessionID":"s","part":{"text":"cut)", run.state, run.tx);
  read_opencode_line(R"({"type":"text","sessionID":"s"} tail)", run.state, run.tx);
  EXPECT_EQ(run.state.session_id, std::nullopt);
  EXPECT_TRUE(run.events().empty());

  CliRunState alone;
  // A default-made sender belongs to no channel; the state must still be filled in.
  Sender<SessionEvent> none;
  read_opencode_line(TEXT_LINE, alone, none);
  // Moves the session id to "ses_B" until the tool line sets it back.
  read_opencode_line(ERROR_LINE, alone, none);
  read_opencode_line(tool_line(R"("tool":"edit",)", ""), alone, none);
  EXPECT_EQ(alone.collected, "Hello from mock");
  EXPECT_EQ(alone.session_id, "ses_A");  // the tool line came last
  EXPECT_TRUE(alone.error);
}
