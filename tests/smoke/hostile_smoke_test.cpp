// The real program against hostile input, as a user meets it: a follow-up whose model
// reply carries bytes that are not UTF-8, then a restart, keeps and shows the whole
// conversation; a web pack whose prompt holds 7,000 placeholders, linked to a rule,
// turns the next copy into a run that fails at once with its reason while the
// program's memory stays where it was.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/library.h"
#include "smoke/chat_drive.h"
#include "smoke/install_drive.h"  // first: its dialogs come before X11, whose None is a macro
#include "support/resident.h"

using namespace vorrel;
using namespace vorrel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// An Anthropic reply whose text holds 0xFF 0xFE where `marker` is.
ScriptedResponse reply_with_bad_bytes(const std::string& text, const std::string& marker) {
  std::string body = ScriptedResponse::anthropic_text(text).body;
  body.replace(body.find(marker), marker.size(), "\xFF\xFE");
  return ScriptedResponse::raw(200, std::move(body), "application/json");
}

struct HostileChat : ChatDrive {
  HostileChat() { failure_shot = "hostile-chat-failure.png"; }
};

constexpr const char* WEB_ORIGIN = "http://localhost:5173";

// A web pack with a one-shot task whose prompt repeats {content} `repeats` times,
// linked to a rule that takes every copy without asking.
std::string placeholder_pack(int repeats) {
  std::string prompt;
  for (int i = 0; i < repeats; ++i) prompt += "{content}";
  json pack = {{"name", "占位符包"},
               {"tasks",
                {{{"name", "爆炸任务"},
                  {"kind", "Text"},
                  {"prompt", prompt},
                  {"executor", "api"},
                  {"one_shot", true},
                  {"rule", "全部"}}}},
               {"rules", {{{"name", "全部"}, {"pattern", "^HOSTILE-"}, {"max_chars", 5000}, {"cooldown_secs", 0}}}}};
  return pack.dump();
}

}  // namespace

// The reply's bad bytes become U+FFFD on the way in: the transcript stays valid JSON
// with every turn, the restarted program shows all of it, and the next follow-up
// carries the whole history.
TEST_F(HostileChat, AReplyThatIsNotUtf8KeepsTheWholeConversationOverARestart) {
  mock.enqueue("/v1/messages", ScriptedResponse::anthropic_text("第一次的回答"));
  mock.enqueue("/v1/messages", reply_with_bad_bytes("坏字节的回答 BAD @@ 结束", "@@"));
  mock.enqueue("/v1/messages", ScriptedResponse::anthropic_text("重启后的回答"));
  ASSERT_NO_FATAL_FAILURE(run_first_one_shot());
  const fs::path transcripts = data.path() / "transcripts";
  const fs::path transcript = transcripts / "1.json";
  ASSERT_NO_FATAL_FAILURE(open_conversation());
  ASSERT_NO_FATAL_FAILURE(follow_up("tell me more"));
  ASSERT_TRUE(mock.wait_for_requests(2, LONG_WAIT));

  const std::vector<std::string> four = {"user", "assistant", "user", "assistant"};
  ASSERT_TRUE(wait_until([&] { return transcript_kinds(transcript) == four; }, LONG_WAIT)) << read_all(transcript);
  const std::string stored = read_all(transcript);
  EXPECT_TRUE(is_valid_utf8(stored));
  EXPECT_NE(stored.find("坏字节的回答 BAD \xEF\xBF\xBD"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\xEF\xBF\xBD 结束"), std::string::npos) << stored;
  settle();
  shot("hostile-bad-bytes-answered.png");
  const size_t ink = lines_ink();

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(open_conversation());
  shot("hostile-bad-bytes-restarted.png");
  EXPECT_GT(lines_ink(), ink * 8 / 10) << "the four lines are drawn again";
  EXPECT_EQ(transcript_kinds(transcript), four);
  // Nothing was set aside as unreadable.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(transcripts)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"1.json"});
  EXPECT_EQ(read_all(data.path() / "debug.log").find("对话记录无法读取"), std::string::npos);

  // The next turn goes on from all of it.
  ASSERT_NO_FATAL_FAILURE(follow_up("and after the restart"));
  ASSERT_TRUE(mock.wait_for_requests(3, LONG_WAIT));
  const json messages = mock.requests()[2].json()["messages"];
  ASSERT_EQ(messages.size(), 5u) << messages.dump();
  EXPECT_NE(messages[3].dump().find("BAD \xEF\xBF\xBD"), std::string::npos) << messages.dump();
  EXPECT_NE(messages[4].dump().find("and after the restart"), std::string::npos) << messages.dump();
  ASSERT_TRUE(wait_until([&] { return transcript_kinds(transcript).size() == 6; }, LONG_WAIT)) << read_all(transcript);
}

struct HostilePack : InstallDrive {};

// The install dialog marks the prompt; linked on purpose, the rule's run on a copy
// of 2,000 characters fails before the request (14 MB) is built: the model hears
// nothing, the user is told why, and the program's resident memory stays within
// 10 MB of what it was before the copy.
TEST_F(HostilePack, SevenThousandPlaceholdersFailTheRunAtOnceWithoutGrowingTheProgram) {
  MockModelServer model;
  model.set_fallback(ScriptedResponse::openai_text("不该收到的请求"));
  auto settings = [&](Config& c) {
    c.web_install = true;
    c.models = {mock_model(model.base_url())};
    c.auto_rules.clear();
  };
  Config config = default_config();
  config.autostart = false;
  settings(config);
  ASSERT_TRUE(start_serving(settings));

  const std::string pack = placeholder_pack(7000);
  httplib::Client client("127.0.0.1", TASK_LIBRARY_PORT);
  auto sent = client.Post("/api/tasks", {{"Origin", WEB_ORIGIN}, {"X-Vorrel", "1"}}, pack, "application/json");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 202) << sent->body;
  ASSERT_TRUE(shown());
  ASSERT_TRUE(logged("任务库提交待确认：占位符包"));
  auto parsed = parse_library_file(pack);
  ASSERT_TRUE(parsed) << parsed.error().full_text();
  auto mirror = mirror_of(config, TaskSubmission{WEB_ORIGIN, *parsed});
  ASSERT_TRUE(shows_warning(*mirror, "⚠ 提示词含 7000 处 {content}"));
  shot("smoke_hostile_pack_dialog.png");
  // A page's rule that runs unasked starts unlinked; the user links it on purpose.
  ASSERT_TRUE(mirror->app->install_skip_rules);
  ASSERT_TRUE(click_like(*mirror, "install-skip-links", 0, LONG_WAIT));
  ASSERT_TRUE(click_like(*mirror, "install-add", 0, LONG_WAIT));
  ASSERT_TRUE(logged("任务库添加完成（来源 " + std::string(WEB_ORIGIN) + "）"));
  ASSERT_TRUE(wait_until(
      [&] {
        const json j = config_on_disk(data.path());
        return j.is_object() && !j["tasks"].empty() && j["tasks"].back()["rule"] == "全部";
      },
      LONG_WAIT))
      << read_all(data.path() / "config.json");

  const long before = rss_kib(vorrel->pid());
  ASSERT_GT(before, 0);
  std::string text = "HOSTILE-";
  while (char_count(text) < 2000) text += "剪贴板里的一段文字 ";
  ChildProcess copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, text);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& n : desk.notifications())
          if (n.find("提示词展开后超过上限（4 MB），任务未运行") != std::string::npos) return true;
        return false;
      },
      LONG_WAIT))
      << read_all(data.path() / "debug.log");
  const long after = rss_kib(vorrel->pid());
  EXPECT_LT(after - before, 10 * 1024) << "RSS " << before << " KiB before the copy, " << after << " after";
  EXPECT_EQ(model.request_count(), 0u);
  shot("smoke_hostile_pack_failed.png");
}
