// The local tools on real files, and the permission request, without a model.
#include "ai/agent/tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "ai/agent/agent_test_util.h"
#include "base/text.h"
#include "support/pdf_fixture.h"

using namespace vorrel;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

json tool_use(const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", name}, {"input", std::move(input)}};
}

class ToolsTest : public ::testing::Test {
 protected:
  AgentFolders f;
  Receiver<SessionEvent> events;
  Sender<PermissionReply> replies;
  Receiver<PermissionReply> reply_rx;
  ToolContext ctx;

  void SetUp() override {
    auto [etx, erx] = make_channel<SessionEvent>();
    auto [rtx, rrx] = make_channel<PermissionReply>();
    events = std::move(erx);
    replies = std::move(rtx);
    reply_rx = std::move(rrx);
    ctx.dirs = {f.granted};
    ctx.workspace = f.ws;
    ctx.auto_approve = true;
    ctx.events = std::move(etx);
    ctx.replies = &reply_rx;
    ctx.cancel = std::make_shared<CancelFlag>();
  }

  ToolOutput call(const json& block) {
    auto r = call_tool(block, ctx);
    EXPECT_TRUE(r) << r.error().full_text();
    return r ? *r : ToolOutput{};
  }

  // Runs the call on another thread and answers its permission request (when
  // `reply` is set) or lets it be (the caller cancels or closes).
  struct Asked {
    std::optional<session_event::PermissionRequest> request;
    Result<ToolOutput> result;
  };
  Asked call_answering(const json& block, std::optional<json> reply) {
    auto fut = std::async(std::launch::async, [&] { return call_tool(block, ctx); });
    Asked a;
    a.request = next_event_of<session_event::PermissionRequest>(events);
    if (a.request && reply) replies.send({a.request->request_id, *reply});
    a.result = fut.get();
    return a;
  }
};

ToolOutput out(std::string text, bool is_error) { return {std::move(text), is_error}; }

// ---------------------------------------------------------------------------------
// Definitions

TEST(AgentTools, DefinitionsAsSent) {
  EXPECT_EQ(
      agent_tools().dump(),
      R"([{"name":"web_search","type":"web_search_20260209"},)"
      R"({"description":"读取文件内容，或列出目录。限当前工作目录与用户提供的文件所在目录；PDF 文件自动提取文本。",)"
      R"("input_schema":{"properties":{"path":{"description":"文件或目录路径","type":"string"}},"required":["path"],"type":"object"},"name":"Read"},)"
      R"({"description":"创建或覆盖文件并写入内容。可写进当前工作目录（用相对路径即可）或用户提供的文件所在目录。",)"
      R"("input_schema":{"properties":{"content":{"description":"完整文件内容","type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"},"name":"Write"},)"
      R"({"description":"在文件中把一段文本替换为新文本（该段文本必须唯一出现）。可改当前工作目录或用户提供的文件所在目录内的文件。",)"
      R"("input_schema":{"properties":{"new_str":{"type":"string"},"old_str":{"type":"string"},"path":{"type":"string"}},"required":["path","old_str","new_str"],"type":"object"},"name":"Edit"},)"
      R"({"description":"在当前工作目录执行 shell 命令，返回标准输出与错误。",)"
      R"("input_schema":{"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"},"name":"Bash"}])");
}

TEST_F(ToolsTest, UnknownToolsByExactName) {
  EXPECT_EQ(call(tool_use("read", {{"path", "a"}})), out("未知工具: read", true));
  EXPECT_EQ(call(tool_use("Glob", json::object())), out("未知工具: Glob", true));
  EXPECT_EQ(call({{"type", "tool_use"}, {"id", "x"}}), out("未知工具: ", true));
}

// ---------------------------------------------------------------------------------
// Read

TEST_F(ToolsTest, ReadGivesTextListingsAndErrors) {
  write_all(f.ws / "a.txt", "héllo");
  write_all(f.granted / "g.txt", "granted");
  write_all(f.outside / "secret.txt", "secret");
  write_all(f.ws / "bin.dat", std::string("\xff\xfe\x00", 3));
  fs::create_directories(f.ws / "empty");
  fs::create_directories(f.ws / "dir");
  write_all(f.ws / "dir" / "x", "");
  write_all(f.ws / "dir" / "y", "");
  const std::string bin_error = "读取失败: 文件不是有效的 UTF-8 文本（若是二进制文件，请用 Bash 以其他方式处理）";

  struct Case {
    json input;
    ToolOutput expect;
  };
  const Case cases[] = {
      {{{"path", "a.txt"}}, out("héllo", false)},
      {{{"path", (f.granted / "g.txt").string()}}, out("granted", false)},
      {{{"path", "empty"}}, out("", false)},
      {{{"path", "bin.dat"}}, out(bin_error, true)},
      {{{"path", "../outside/secret.txt"}}, out("路径越界（仅允许工作区与授权目录内）: ../outside/secret.txt", true)},
      {{{"path", "nope.txt"}}, out("路径无效: nope.txt", true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(tool_use("Read", c.input)), c.expect) << c.input.dump();
  }

  auto listing = call(tool_use("Read", {{"path", "dir"}}));
  EXPECT_FALSE(listing.is_error);
  auto names = split_lines(listing.text);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));

  // A missing or non-string path lists the workspace.
  for (const json& input : {json::object(), json{{"path", 5}}}) {
    auto ws = call(tool_use("Read", input));
    auto entries = split_lines(ws.text);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"a.txt", "bin.dat", "dir", "empty"})) << input.dump();
  }
}

TEST_F(ToolsTest, ReadCutsLongFilesAtThirtyThousandCharacters) {
  // Multi-byte characters past the cap, and an invalid byte behind the bytes that
  // are read at all.
  std::string text;
  for (int i = 0; i < 41000; ++i) text += "汉";
  text += "\xff";
  write_all(f.ws / "long.txt", text);
  auto r = call(tool_use("Read", {{"path", "long.txt"}}));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(char_count(r.text), READ_TOOL_MAX_CHARS);
  EXPECT_TRUE(r.text.ends_with("汉"));

  write_all(f.ws / "exact.txt", std::string(READ_TOOL_MAX_CHARS, 'a'));
  EXPECT_EQ(call(tool_use("Read", {{"path", "exact.txt"}})).text, std::string(READ_TOOL_MAX_CHARS, 'a'));
}

TEST_F(ToolsTest, ReadExtractsPdfText) {
  write_all(f.ws / "doc.PDF", make_pdf({{"Hello PDF"}}));
  write_all(f.ws / "scan.pdf", make_pdf({{""}}));
  auto r = call(tool_use("Read", {{"path", "doc.PDF"}}));
  EXPECT_FALSE(r.is_error);
  EXPECT_NE(r.text.find("Hello PDF"), std::string::npos);
  EXPECT_EQ(call(tool_use("Read", {{"path", "scan.pdf"}})),
            out("PDF 文本提取失败: PDF "
                "中未提取到文本（可能是扫描件）（扫描件无文本层，可改用「仅图像」处理模式的一次性调用任务）",
                true));
}

// ---------------------------------------------------------------------------------
// Write and Edit

TEST_F(ToolsTest, WriteCreatesAndReplacesInsideTheRoots) {
  fs::create_directories(f.ws / "sub");
  EXPECT_EQ(call(tool_use("Write", {{"path", "new.txt"}, {"content", "新的"}})),
            out("已写入 " + (f.ws / "new.txt").string(), false));
  EXPECT_EQ(read_all(f.ws / "new.txt"), "新的");
  EXPECT_EQ(call(tool_use("Write", {{"path", "new.txt"}, {"content", "x"}})).is_error, false);
  EXPECT_EQ(read_all(f.ws / "new.txt"), "x");
  EXPECT_EQ(call(tool_use("Write", {{"path", (f.granted / "g.txt").string()}, {"content", "g"}})),
            out("已写入 " + (f.granted / "g.txt").string(), false));
  EXPECT_EQ(call(tool_use("Write", {{"path", "sub/../sub/s.txt"}, {"content", "s"}})).is_error, false);
  EXPECT_EQ(read_all(f.ws / "sub" / "s.txt"), "s");
  // A missing content writes an empty file.
  EXPECT_EQ(call(tool_use("Write", {{"path", "empty.txt"}})).is_error, false);
  EXPECT_EQ(read_all(f.ws / "empty.txt"), "");
}

TEST_F(ToolsTest, AWorkspaceReachedThroughALinkStillWorks) {
  // A data folder behind a link (a linked home, say): the roots and paths are
  // resolved first, so only the written file itself must not be a link.
  fs::create_directory_symlink(f.ws, f.outside / "ws-link");
  ctx.workspace = f.outside / "ws-link";
  EXPECT_EQ(call(tool_use("Write", {{"path", "via.txt"}, {"content", "v"}})),
            out("已写入 " + (f.ws / "via.txt").string(), false));
  EXPECT_EQ(call(tool_use("Edit", {{"path", "via.txt"}, {"old_str", "v"}, {"new_str", "w"}})),
            out("已修改 " + (f.ws / "via.txt").string(), false));
  EXPECT_EQ(call(tool_use("Read", {{"path", (ctx.workspace / "via.txt").string()}})), out("w", false));
}

TEST_F(ToolsTest, NoWriteOrEditLeavesTheAllowedFolders) {
  write_all(f.outside / "secret.txt", "secret");
  write_all(f.ws / "plain.txt", "plain");
  fs::create_symlink(f.outside / "secret.txt", f.ws / "link.txt");
  fs::create_symlink(f.outside / "created.txt", f.ws / "dangling.txt");
  fs::create_hard_link(f.outside / "secret.txt", f.ws / "hard.txt");
  fs::create_directory_symlink(f.outside, f.ws / "outdir");

  struct Case {
    json block;
    std::string expect_prefix;
  };
  const Case cases[] = {
      {tool_use("Write", {{"path", "link.txt"}, {"content", "pwned"}}), "写入失败: 不跟随符号链接: "},
      {tool_use("Write", {{"path", "dangling.txt"}, {"content", "pwned"}}), "写入失败: 不跟随符号链接: "},
      {tool_use("Write", {{"path", "hard.txt"}, {"content", "pwned"}}), "写入失败: 文件另有硬链接，拒绝写入: "},
      {tool_use("Write", {{"path", "outdir/secret.txt"}, {"content", "pwned"}}), "路径越界"},
      {tool_use("Write", {{"path", "../outside/secret.txt"}, {"content", "pwned"}}), "路径越界"},
      {tool_use("Write", {{"path", (f.outside / "secret.txt").string()}, {"content", "pwned"}}), "路径越界"},
      {tool_use("Write", {{"path", "nosuch/x.txt"}, {"content", "pwned"}}), "路径无效: nosuch/x.txt"},
      {tool_use("Edit", {{"path", "link.txt"}, {"old_str", "secret"}, {"new_str", "pwned"}}), "路径越界"},
      {tool_use("Edit", {{"path", "hard.txt"}, {"old_str", "secret"}, {"new_str", "pwned"}}),
       "写入失败: 文件另有硬链接，拒绝写入: "},
  };
  for (const auto& c : cases) {
    auto r = call(c.block);
    EXPECT_TRUE(r.is_error) << c.block.dump();
    EXPECT_TRUE(r.text.starts_with(c.expect_prefix)) << c.block.dump() << " gave " << r.text;
  }
  EXPECT_EQ(read_all(f.outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(f.outside / "created.txt"));
  EXPECT_TRUE(fs::is_symlink(f.ws / "link.txt"));
}

TEST_F(ToolsTest, EditReplacesExactlyOneOccurrence) {
  write_all(f.ws / "e.txt", "alpha beta alpha gamma");
  struct Case {
    json input;
    ToolOutput expect;
    const char* file_after;
  };
  const std::string edited = "已修改 " + (f.ws / "e.txt").string();
  const Case cases[] = {
      {{{"path", "e.txt"}, {"old_str", "alpha"}, {"new_str", "x"}},
       out("目标文本出现 2 次，请提供更长上下文以唯一定位", true),
       "alpha beta alpha gamma"},
      {{{"path", "e.txt"}, {"old_str", "delta"}, {"new_str", "x"}},
       out("未找到目标文本: delta", true),
       "alpha beta alpha gamma"},
      // Checked before the path: the path does not even exist.
      {{{"path", "missing.txt"}, {"old_str", ""}, {"new_str", "x"}},
       out("old_str 不能为空", true),
       "alpha beta alpha gamma"},
      {{{"path", "missing.txt"}, {"old_str", "a"}, {"new_str", "x"}},
       out("路径无效: missing.txt", true),
       "alpha beta alpha gamma"},
      {{{"path", "e.txt"}, {"old_str", "beta "}, {"new_str", "BETA "}}, out(edited, false), "alpha BETA alpha gamma"},
      {{{"path", "e.txt"}, {"old_str", " gamma"}, {"new_str", ""}}, out(edited, false), "alpha BETA alpha"},
      // Non-overlapping count: "aa" occurs once in "aaa".
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(tool_use("Edit", c.input)), c.expect) << c.input.dump();
    EXPECT_EQ(read_all(f.ws / "e.txt"), c.file_after) << c.input.dump();
  }
  write_all(f.ws / "aaa.txt", "aaa");
  EXPECT_EQ(call(tool_use("Edit", {{"path", "aaa.txt"}, {"old_str", "aa"}, {"new_str", "b"}})).is_error, false);
  EXPECT_EQ(read_all(f.ws / "aaa.txt"), "ba");
  write_all(f.ws / "bin.dat", "\xff");
  EXPECT_EQ(call(tool_use("Edit", {{"path", "bin.dat"}, {"old_str", "a"}, {"new_str", "b"}})),
            out("读取失败: 文件不是有效的 UTF-8 文本", true));
  // A file too large to be read whole is refused before it is read into memory.
  write_all(f.ws / "huge.txt", "needle");
  fs::resize_file(f.ws / "huge.txt", EDIT_TOOL_MAX_BYTES + 1);
  auto huge = call(tool_use("Edit", {{"path", "huge.txt"}, {"old_str", "needle"}, {"new_str", "pin"}}));
  EXPECT_TRUE(huge.is_error);
  EXPECT_TRUE(huge.text.starts_with("读取失败: 文件超过 ")) << huge.text;
  EXPECT_EQ(fs::file_size(f.ws / "huge.txt"), EDIT_TOOL_MAX_BYTES + 1);
}

TEST_F(ToolsTest, AskModeAsksBeforeWritingOrEditing) {
  ctx.auto_approve = false;
  write_all(f.ws / "e.txt", "one");
  fs::create_directories(f.outside / "dir");

  auto allowed = call_answering(tool_use("Write", {{"path", "w.txt"}, {"content", "w"}}), allow_reply());
  ASSERT_TRUE(allowed.request);
  EXPECT_EQ(allowed.request->tool, "Write");
  EXPECT_EQ(allowed.request->description, "写入文件: w.txt");
  EXPECT_EQ(allowed.request->brief, "写入文件: w.txt");
  EXPECT_FALSE(allowed.request->dangerous);
  EXPECT_TRUE(allowed.request->suggestions.empty());
  EXPECT_TRUE(allowed.request->questions.empty());
  EXPECT_EQ(allowed.result.value().is_error, false);
  EXPECT_EQ(read_all(f.ws / "w.txt"), "w");

  auto denied =
      call_answering(tool_use("Edit", {{"path", "e.txt"}, {"old_str", "one"}, {"new_str", "two"}}), deny_reply());
  ASSERT_TRUE(denied.request);
  EXPECT_EQ(denied.request->description, "修改文件: e.txt");
  EXPECT_EQ(denied.result.value(), out("操作被拒绝", true));
  EXPECT_EQ(read_all(f.ws / "e.txt"), "one");

  // The chat's time-out answers with a deny of its own.
  auto timed_out =
      call_answering(tool_use("Write", {{"path", "t.txt"}, {"content", "t"}}), deny_reply("用户超时未响应，自动拒绝"));
  EXPECT_EQ(timed_out.result.value(), out("操作被拒绝", true));
  EXPECT_FALSE(fs::exists(f.ws / "t.txt"));

  // Asked first, then refused by the sandbox.
  const std::string far = (f.outside / "dir" / "x.txt").string();
  auto outside = call_answering(tool_use("Write", {{"path", far}, {"content", "x"}}), allow_reply());
  ASSERT_TRUE(outside.request);
  EXPECT_EQ(outside.request->description, "写入文件: " + far);
  EXPECT_EQ(outside.result.value(), out("路径越界（仅允许工作区与授权目录内）: " + far, true));
  EXPECT_FALSE(fs::exists(far));

  // Read never asks.
  EXPECT_EQ(call(tool_use("Read", {{"path", "e.txt"}})), out("one", false));
  EXPECT_TRUE(events.drain().empty());
}

// ---------------------------------------------------------------------------------
// Permission requests

TEST_F(ToolsTest, OnlyTheStringAllowAllows) {
  struct Case {
    json reply;
    bool allowed;
  };
  const Case cases[] = {
      {{{"behavior", "allow"}}, true},
      {{{"behavior", "allow"}, {"message", "ok"}}, true},
      {{{"behavior", "deny"}, {"message", "用户拒绝"}}, false},
      {{{"behavior", "Allow"}}, false},
      {json::object(), false},
      {{{"behavior", true}}, false},
      {json::array({"allow"}), false},
      {"allow", false},
  };
  for (const auto& c : cases) {
    auto fut = std::async(std::launch::async, [&] { return ask_permission("Write", "写入文件: a", false, ctx); });
    auto req = next_event_of<session_event::PermissionRequest>(events);
    ASSERT_TRUE(req);
    replies.send({req->request_id, c.reply});
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, c.allowed) << c.reply.dump();
  }
}

TEST_F(ToolsTest, RepliesForOtherRequestsAreDropped) {
  auto fut = std::async(std::launch::async, [&] { return ask_permission("Bash", "执行命令: ls", true, ctx); });
  auto req = next_event_of<session_event::PermissionRequest>(events);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->dangerous);
  replies.send({"perm-1", allow_reply()});  // an earlier request's id
  replies.send({req->request_id + "0", allow_reply()});
  replies.send({req->request_id, deny_reply()});
  EXPECT_EQ(fut.get(), false);
}

TEST_F(ToolsTest, AWaitEndsOnInterruptOrWhenTheSessionCloses) {
  auto interrupted = std::async(std::launch::async, [&] { return ask_permission("Write", "w", false, ctx); });
  ASSERT_TRUE(next_event_of<session_event::PermissionRequest>(events));
  ctx.cancel->set();
  EXPECT_EQ(interrupted.get(), fail("已中断"));

  ctx.cancel->clear();
  auto closed = std::async(std::launch::async, [&] { return ask_permission("Write", "w", false, ctx); });
  ASSERT_TRUE(next_event_of<session_event::PermissionRequest>(events));
  replies = Sender<PermissionReply>();
  EXPECT_EQ(closed.get(), fail("会话已关闭"));
}

TEST_F(ToolsTest, DescriptionsAreCutForTheBrief) {
  std::string long_desc = "写入文件: " + std::string(200, 'p');
  auto fut = std::async(std::launch::async, [&] { return ask_permission("Write", long_desc, false, ctx); });
  auto req = next_event_of<session_event::PermissionRequest>(events);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->description, long_desc);
  EXPECT_EQ(req->brief, truncate_chars(long_desc, TOOL_BRIEF_CHARS));
  EXPECT_TRUE(req->brief->ends_with("…"));
  replies.send({req->request_id, allow_reply()});
  fut.get();
}

TEST(PermissionIds, UniqueInTheProcessAcrossThreads) {
  std::vector<std::vector<std::string>> per_thread(8);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 500; ++i) ids.push_back(next_permission_request_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  const std::regex form("perm-[0-9]+");
  for (const auto& ids : per_thread) {
    for (const auto& id : ids) {
      EXPECT_TRUE(std::regex_match(id, form)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), 8u * 500u);
}

// ---------------------------------------------------------------------------------
// Bash: the parts that run nothing

TEST_F(ToolsTest, BashRestartAndEmptyCommandsRunNothing) {
  ctx.auto_approve = false;
  EXPECT_EQ(call(tool_use("Bash", {{"command", "rm -rf /"}, {"restart", true}})), out("shell 已重置", false));
  EXPECT_EQ(call(tool_use("Bash", {{"command", " \t\n"}})), out("空命令", true));
  EXPECT_EQ(call(tool_use("Bash", json::object())), out("空命令", true));
  EXPECT_TRUE(events.drain().empty());  // nothing was asked
}

}  // namespace
