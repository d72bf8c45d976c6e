/*
 * Turns one tool call of the model into a file or shell action and a text answer. call_tool takes
 * the name and input from the block, asks the user where the context demands it and hands over to
 * the matching handler; the file handlers first resolve the path against the allowed roots.
 * Failures run on two tracks: a ToolOutput with is_error goes back to the model, which can try
 * again, while a failed Result ends the turn. ask_permission sends an event and then blocks on the
 * context's reply channel until its own answer arrives.
 */
#include "ai/agent/tools.h"

#include <fmt/format.h>

#include <algorithm>

#include "ai/agent/sandbox.h"
#include "ai/agent/shell.h"
#include "ai/api/pdf.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"

namespace vorrel {

namespace fs = std::filesystem;

namespace {

// A null description leaves the member out of the schema altogether.
nlohmann::json string_prop(const char* description = nullptr) {
  nlohmann::json p = {{"type", "string"}};
  if (description) p["description"] = description;
  return p;
}

// In nlohmann's braces a list of pairs that start with a string becomes an object; `required` is a
// vector, so it stays an array even with a single name.
nlohmann::json local_tool(const char* name, const char* description, nlohmann::json properties,
                          std::vector<std::string> required) {
  return {{"name", name},
          {"description", description},
          {"input_schema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}};
}

// A field of the tool input; missing or not a string counts as "".
std::string input_text(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

ToolOutput ok(std::string text) { return {std::move(text), false}; }
ToolOutput err(std::string text) { return {std::move(text), true}; }

// Tries three cases in order: a folder gives its entry names one per line, a .pdf in any case of
// letters gives its extracted text, and everything else has to be UTF-8 text.
ToolOutput read_tool(const nlohmann::json& input, const ToolContext& ctx) {
  const std::string path = input_text(input, "path");
  auto resolved = resolve_in_sandbox(path, allowed_roots(ctx.dirs, ctx.workspace), false);
  if (!resolved) return err(resolved.error().full_text());
  const fs::path& file = *resolved;

  // If the kind cannot be told, the code falls through to the reads below, and their own result
  // decides.
  auto kind = platform::node_kind_no_follow(file);
  if (kind && *kind == platform::NodeKind::Directory) {
    auto names = list_dir_entries(file);
    if (!names) return err(fmt::format("读取目录失败: {}", names.error().full_text()));
    return ok(join(*names, "\n"));
  }
  if (equals_ignore_ascii_case(file.extension().string(), ".pdf")) {
    auto text = pdf_text(file);
    if (!text) {
      return err(fmt::format("PDF 文本提取失败: {}（扫描件无文本层，可改用「仅图像」处理模式的一次性调用任务）",
                             text.error().full_text()));
    }
    return ok(truncate_chars(*text, READ_TOOL_MAX_CHARS));
  }
  auto bytes = platform::read_file_no_follow(file, READ_TOOL_MAX_BYTES);
  auto read_failed = [](const std::string& why) {
    return err(fmt::format("读取失败: {}（若是二进制文件，请用 Bash 以其他方式处理）", why));
  };
  if (!bytes) return read_failed(bytes.error().full_text());
  // Only the characters handed back are checked: a cut may split the last one.
  std::string_view text = bytes->bytes;
  // A file of 200000 bytes arrives as its first 120000, which hold at least 30000 characters even
  // at four bytes each. Cutting to that count drops a character split at the byte limit, which
  // would otherwise fail the check below.
  if (bytes->truncated) text = text.substr(0, char_offset(text, READ_TOOL_MAX_CHARS));
  if (!is_valid_utf8(text)) return read_failed("文件不是有效的 UTF-8 文本");
  return ok(cut_chars(text, READ_TOOL_MAX_CHARS));
}

ToolOutput write_tool(const nlohmann::json& input, const ToolContext& ctx) {
  const std::string path = input_text(input, "path");
  // Write passes true as the last argument, where Read and Edit pass false.
  auto resolved = resolve_in_sandbox(path, allowed_roots(ctx.dirs, ctx.workspace), true);
  if (!resolved) return err(resolved.error().full_text());
  const fs::path& file = *resolved;
  auto written = platform::write_file_no_follow(file, input_text(input, "content"));
  if (!written) return err(fmt::format("写入失败: {}", written.error().full_text()));
  return ok(fmt::format("已写入 {}", file.string()));
}

// The search goes on behind each match, so "aa" in "aaaa" counts 2. The needle must not be empty:
// the position would never advance and the loop would not end.
size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Changes the file in memory and writes it back whole, so the disk is untouched until every check
// has passed. No match or several matches come back as error text from which the model can correct
// its call.
ToolOutput edit_tool(const nlohmann::json& input, const ToolContext& ctx) {
  const std::string old_str = input_text(input, "old_str");
  if (old_str.empty()) return err("old_str 不能为空");
  const std::string path = input_text(input, "path");
  auto resolved = resolve_in_sandbox(path, allowed_roots(ctx.dirs, ctx.workspace), false);
  if (!resolved) return err(resolved.error().full_text());
  const fs::path& file = *resolved;

  auto bytes = platform::read_file_no_follow(file, EDIT_TOOL_MAX_BYTES);
  if (!bytes) return err(fmt::format("读取失败: {}", bytes.error().full_text()));
  // A cut file must not go further: writing it back would lose everything past the limit.
  if (bytes->truncated) return err(fmt::format("读取失败: 文件超过 {} 字节，无法整体修改", EDIT_TOOL_MAX_BYTES));
  std::string& text = bytes->bytes;
  if (!is_valid_utf8(text)) return err("读取失败: 文件不是有效的 UTF-8 文本");

  size_t count = count_occurrences(text, old_str);
  if (count == 0) return err(fmt::format("未找到目标文本: {}", old_str));
  if (count > 1) return err(fmt::format("目标文本出现 {} 次，请提供更长上下文以唯一定位", count));
  // Exactly one match is certain here, so the first one found is the one meant. An empty new_str
  // deletes the text.
  text.replace(text.find(old_str), old_str.size(), input_text(input, "new_str"));
  auto written = platform::write_file_no_follow(file, text);
  if (!written) return err(fmt::format("写入失败: {}", written.error().full_text()));
  return ok(fmt::format("已修改 {}", file.string()));
}

Result<ToolOutput> bash_tool(const nlohmann::json& input, ToolContext& ctx) {
  if (input.is_object()) {
    auto restart = input.find("restart");
    if (restart != input.end() && restart->is_boolean() && restart->get<bool>()) return ok("shell 已重置");
  }
  const std::string command = input_text(input, "command");
  if (trim_unicode(command).empty()) return err("空命令");

  bool dangerous = is_dangerous_command(command);
  // With auto_approve on, an ordinary command runs unasked; a dangerous one, or one in a run
  // started by a rule, still asks. With it off, every command asks.
  bool ask = !ctx.auto_approve || dangerous || ctx.rule_started;
  if (ask) {
    std::string description = fmt::format("执行命令: {}", truncate_chars(command, TOOL_BRIEF_CHARS));
    if (ctx.rule_started) description += fmt::format("\n{}", RULE_STARTED_BASH_NOTE);
    auto allowed = ask_permission("Bash", description, ctx.auto_approve && dangerous, ctx);
    // An interrupted wait ends the turn, whereas a refusal below is an answer the model gets to
    // read.
    if (!allowed) return fail(allowed.error());
    if (!*allowed) return err("命令被拒绝");
  }
  // Without a cancel flag the default stop token is passed, which never requests a stop.
  return run_bash_command(command, ctx.workspace, ctx.processes, ctx.bash_timeout,
                          ctx.cancel ? ctx.cancel->token() : std::stop_token());
}

}  // namespace

nlohmann::json agent_tools() {
  auto tools = nlohmann::json::array();
  // Has no input schema and no branch in call_tool; the four names after it must match the ones
  // compared there.
  tools.push_back({{"type", "web_search_20260209"}, {"name", "web_search"}});
  tools.push_back(local_tool("Read",
                             "读取文件内容，或列出目录。限当前工作目录与用户提供的文件所在目录；PDF 文件自动提取文本。",
                             {{"path", string_prop("文件或目录路径")}}, {"path"}));
  tools.push_back(local_tool("Write",
                             "创建或覆盖文件并写入内容。可写进当前工作目录（用相对路径即可）或用户提供的文件所在目录。",
                             {{"path", string_prop()}, {"content", string_prop("完整文件内容")}}, {"path", "content"}));
  tools.push_back(local_tool(
      "Edit",
      "在文件中把一段文本替换为新文本（该段文本必须唯一出现）。可改当前工作目录或用户提供的文件所在目录内的文件。",
      {{"path", string_prop()}, {"old_str", string_prop()}, {"new_str", string_prop()}},
      {"path", "old_str", "new_str"}));
  tools.push_back(local_tool("Bash", "在当前工作目录执行 shell 命令，返回标准输出与错误。",
                             {{"command", string_prop()}}, {"command"}));
  return tools;
}

std::string next_permission_request_id() {
  static std::atomic<int64_t> last{0};
  int64_t now = unix_now_ms();
  int64_t prev = last.load();
  int64_t id;
  // If the clock stands still or runs back, the id moves on from the last one: last 1000 and now
  // 1000 give 1001. A failed exchange reloads `prev`, so a thread that lost the race computes a
  // new id from the winner's.
  do {
    id = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, id));
  return fmt::format("perm-{}", id);
}

// Polls instead of waiting without end, so a stop of the turn is noticed within about
// PERMISSION_POLL_MS.
Result<bool> ask_permission(const std::string& tool, const std::string& description, bool dangerous, ToolContext& ctx) {
  const std::string id = next_permission_request_id();
  session_event::PermissionRequest req;
  req.request_id = id;
  req.tool = tool;
  req.description = description;
  req.brief = truncate_chars(description, TOOL_BRIEF_CHARS);
  req.dangerous = dangerous;
  ctx.events.send(std::move(req));
  for (;;) {
    if (ctx.cancel && ctx.cancel->is_set()) return fail("已中断");
    if (!ctx.replies) return fail("会话已关闭");
    auto reply = ctx.replies->recv_for(std::chrono::milliseconds(PERMISSION_POLL_MS));
    if (!reply) {
      // Asked only after a wait brought nothing, so a reply already queued is still taken before
      // the session counts as closed.
      if (ctx.replies->senders_gone()) return fail("会话已关闭");
      continue;
    }
    if (reply->request_id != id) continue;  // an answer to an earlier request
    const auto& r = reply->reply;
    // Anything but an object whose behavior is the string "allow" counts as a refusal.
    if (!r.is_object()) return false;
    auto behavior = r.find("behavior");
    return behavior != r.end() && behavior->is_string() && behavior->get_ref<const std::string&>() == "allow";
  }
}

Result<std::vector<std::string>> list_dir_entries(const fs::path& dir) {
  auto names = platform::list_dir_no_follow(dir);
  if (!names) return fail(names.error());
  for (auto& n : *names) n = utf8_lossy(n);
  return names;
}

Result<ToolOutput> call_tool(const nlohmann::json& block, ToolContext& ctx) {
  std::string name;
  if (block.is_object()) {
    auto it = block.find("name");
    if (it != block.end() && it->is_string()) name = it->get<std::string>();
  }
  // Missing input becomes null, which input_text reads as empty fields, so the handlers report it
  // in their own words.
  nlohmann::json input = block.is_object() && block.contains("input") ? block["input"] : nlohmann::json();
  if (name == "Read") return read_tool(input, ctx);
  if (name == "Write" || name == "Edit") {
    // Read has no such step. The question comes before the path is resolved, so the card shows the
    // path as the model wrote it.
    if (!ctx.auto_approve) {
      const char* verb = name == "Write" ? "写入文件: {}" : "修改文件: {}";
      auto allowed = ask_permission(name, fmt::format(fmt::runtime(verb), input_text(input, "path")), false, ctx);
      if (!allowed) return fail(allowed.error());
      if (!*allowed) return err("操作被拒绝");
    }
    return name == "Write" ? write_tool(input, ctx) : edit_tool(input, ctx);
  }
  if (name == "Bash") return bash_tool(input, ctx);
  return err(fmt::format("未知工具: {}", name));
}

}  // namespace vorrel
