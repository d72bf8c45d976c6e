/*
 * Pins down how a conversation is stored as a JSON array in transcripts/<id>.json and what saving,
 * appending and loading do to that file. Each test creates a TempDataDir before anything else, so
 * the transcript folder starts out absent. Lines then enter through an EntryStates map with
 * append_chat_line or save_transcript, or bytes are planted by hand and given to load_transcript.
 * A file that cannot be used is never silently overwritten by a save: it ends up beside the
 * original under a .bad- name, which kept_files looks for. The last tests cover the move from the
 * older workspace location.
 */
#include "app/state/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "support/temp_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<ChatLine>;

// Finds the set-aside copies of one transcript by prefix, so "5.json" matches "5.json.bad-" plus
// any suffix but not "5.json" itself. A missing folder gives an empty list, where
// directory_iterator would throw. The order is whatever the file system returns, so callers check
// the size before they use an element.
std::vector<fs::path> kept_files(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".bad-")) out.push_back(e.path());
  return out;
}

// Where load_transcript looks when there is no usable-encoding file at the current location; the
// older-location tests plant their input here.
fs::path old_path(int64_t id) { return workspace_dir(id) / "transcript.json"; }

TEST(Transcript, EveryKindIsWrittenCompactAndReadsBack) {
  test::TempDataDir data;
  // Keeps its default state, which is the undecided one. The three copies below differ from it in
  // state alone, so the differing note texts in the file can only come from the state.
  PermissionPrompt pending;
  pending.request_id = "req-1";
  pending.tool = "Bash";
  pending.description = "run ls";
  pending.brief = "ls";
  PermissionPrompt allowed = pending;
  allowed.state = PermissionState::Allowed;
  PermissionPrompt denied = pending;
  denied.state = PermissionState::Denied;
  PermissionPrompt revoked = pending;
  revoked.state = PermissionState::Revoked;

  EntryStates map;
  // The first line mixes a quote, a backslash, a newline, a tab and the control byte 0x01 with
  // multi-byte text, so both escaping and untouched UTF-8 are covered. The tools cover each state,
  // with and without a brief.
  map[7].chat_lines = Lines{ChatLine::User{"引号\" 反斜杠\\ 换行\n制表\t\x01"},
                            ChatLine::Assistant{"回答"},
                            ChatLine::Thinking{"想"},
                            ChatLine::Tool{"tu_1", "Read", std::nullopt, ToolState::Running},
                            ChatLine::Tool{"tu_2", "Edit", "a.txt", ToolState::Ok},
                            ChatLine::Tool{"tu_3", "Bash", "rm", ToolState::Failed},
                            pending,
                            allowed,
                            denied,
                            revoked,
                            ChatLine::Note{"已中断"}};
  save_transcript(map, 7);

  EXPECT_EQ(test::read_all(data.path() / "transcripts" / "7.json"),
            R"([{"t":"user","text":"引号\" 反斜杠\\ 换行\n制表\t\u0001"},)"
            R"({"t":"assistant","text":"回答"},{"t":"thinking","text":"想"},)"
            R"({"t":"tool","name":"Read","brief":null,"ok":true},)"
            R"({"t":"tool","name":"Edit","brief":"a.txt","ok":true},)"
            R"({"t":"tool","name":"Bash","brief":"rm","ok":false},)"
            R"({"t":"note","text":"权限请求: Bash（重启前未裁决）"},)"
            R"({"t":"note","text":"权限请求: Bash（已允许）"},)"
            R"({"t":"note","text":"权限请求: Bash（已拒绝）"},)"
            R"({"t":"note","text":"权限请求: Bash（已撤销）"},)"
            R"({"t":"note","text":"已中断"}])");

  // A running tool comes back as succeeded without its id; prompts come back as notes.
  Lines expected{ChatLine::User{"引号\" 反斜杠\\ 换行\n制表\t\x01"},
                 ChatLine::Assistant{"回答"},
                 ChatLine::Thinking{"想"},
                 ChatLine::Tool{"", "Read", std::nullopt, ToolState::Ok},
                 ChatLine::Tool{"", "Edit", "a.txt", ToolState::Ok},
                 ChatLine::Tool{"", "Bash", "rm", ToolState::Failed},
                 ChatLine::Note{"权限请求: Bash（重启前未裁决）"},
                 ChatLine::Note{"权限请求: Bash（已允许）"},
                 ChatLine::Note{"权限请求: Bash（已拒绝）"},
                 ChatLine::Note{"权限请求: Bash（已撤销）"},
                 ChatLine::Note{"已中断"}};
  EXPECT_EQ(load_transcript(7), expected);
}

TEST(Transcript, SaveWithoutConversationWritesNothingAndAppendStartsOne) {
  test::TempDataDir data;
  EntryStates map;
  // The map has no entry 3, so the save has to return before it even creates the folder.
  save_transcript(map, 3);
  EXPECT_FALSE(fs::exists(data.path() / "transcripts"));

  // Appending creates the entry, the folder and the file as needed. Each append stores the whole
  // array again, so the second leaves one two-element array and not two arrays in a row.
  append_chat_line(map, 3, ChatLine::Note{"a"});
  append_chat_line(map, 3, ChatLine::User{"b"});
  EXPECT_EQ(test::read_all(transcript_path(3)), R"([{"t":"note","text":"a"},{"t":"user","text":"b"}])");
  // The whole file is replaced through a rename: nothing else is left in the folder.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data.path() / "transcripts")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(Transcript, FailedWriteIsSilentAndKeepsTheConversation) {
  test::TempDataDir data;
  // A plain file occupies the folder's name, so the folder cannot be created and no transcript can
  // be written inside it.
  test::write_all(data.path() / "transcripts", "a file where the folder should be");
  EntryStates map;
  append_chat_line(map, 4, ChatLine::User{"still here"});
  // The line has to stay in memory although it could not be stored, and an exception from the
  // append would have failed the test before this point.
  EXPECT_EQ(map[4].chat_lines, Lines{ChatLine::User{"still here"}});
  EXPECT_EQ(test::read_all(data.path() / "transcripts"), "a file where the folder should be");
}

// One input file and what loading it must give; an expected value of nullopt means the file is
// refused or holds no lines.
struct ReadCase {
  const char* name;
  std::string file;
  std::optional<Lines> expected;
};

// Reading is all or nothing: one bad element makes the whole load give none. Keys that the kind
// does not use are skipped, even when repeated, but a repeated tag or text is refused. A tool
// needs name and ok, while its brief may be null or absent. An empty array is well formed and
// still gives none.
TEST(Transcript, ReaderRules) {
  const std::vector<ReadCase> cases = {
      {"tag anywhere and white space around the array",
       " \t\r\n[{\"text\":\"hi\",\"t\":\"user\"},{\"ok\":false,\"t\":\"tool\",\"name\":\"n\"}]\n\r\t ",
       Lines{ChatLine::User{"hi"}, ChatLine::Tool{"", "n", std::nullopt, ToolState::Failed}}},
      {"brief null", R"([{"t":"tool","name":"n","brief":null,"ok":true}])",
       Lines{ChatLine::Tool{"", "n", std::nullopt, ToolState::Ok}}},
      {"keys of other kinds ignored", R"([{"t":"tool","text":"x","name":"n","brief":"b","ok":true}])",
       Lines{ChatLine::Tool{"", "n", "b", ToolState::Ok}}},
      {"repeated ignored key", R"([{"t":"note","x":1,"text":"a","x":[2]}])", Lines{ChatLine::Note{"a"}}},
      {"empty array", "[]", std::nullopt},
      {"trailing text", R"([{"t":"user","text":"a"}]x)", std::nullopt},
      {"second value", R"([{"t":"user","text":"a"}] [])", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF[{\"t\":\"user\",\"text\":\"a\"}]", std::nullopt},
      {"not an array", R"({"t":"user","text":"a"})", std::nullopt},
      {"not JSON", R"([{"t":"user","text":"a"})", std::nullopt},
      {"element not an object", R"([{"t":"user","text":"a"},1])", std::nullopt},
      {"element as an array", R"([["user","a"]])", std::nullopt},
      {"missing tag", R"([{"text":"a"}])", std::nullopt},
      {"second tag", R"([{"t":"user","text":"a","t":"user"}])", std::nullopt},
      {"unknown tag", R"([{"t":"system","text":"a"}])", std::nullopt},
      {"tag not a string", R"([{"t":1,"text":"a"}])", std::nullopt},
      {"missing text", R"([{"t":"assistant"}])", std::nullopt},
      {"text not a string", R"([{"t":"thinking","text":5}])", std::nullopt},
      {"text given twice", R"([{"t":"note","text":"a","text":"b"}])", std::nullopt},
      {"tool without ok", R"([{"t":"tool","name":"n","brief":null}])", std::nullopt},
      {"tool without name", R"([{"t":"tool","ok":true}])", std::nullopt},
      {"ok not a boolean", R"([{"t":"tool","name":"n","ok":"true"}])", std::nullopt},
      {"brief a number", R"([{"t":"tool","name":"n","brief":3,"ok":true}])", std::nullopt},
      {"name not a string", R"([{"t":"tool","name":null,"ok":true}])", std::nullopt},
      {"one bad line among good ones", R"([{"t":"user","text":"a"},{"t":"user"},{"t":"note","text":"c"}])",
       std::nullopt},
      {"not UTF-8", "[{\"t\":\"user\",\"text\":\"\xFF\"}]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new data folder for each case, so that no file left by one case can be seen by the next.
    test::TempDataDir data;
    fs::create_directories(data.path() / "transcripts");
    test::write_all(transcript_path(11), c.file);
    EXPECT_EQ(load_transcript(11), c.expected);
    // Reading never changes the file.
    EXPECT_EQ(test::read_all(transcript_path(11)), c.file);
  }
}

TEST(Transcript, MissingFileGivesNone) {
  test::TempDataDir data;
  // Looking for a transcript must not create the folder as a side effect.
  EXPECT_EQ(load_transcript(1), std::nullopt);
  EXPECT_FALSE(fs::exists(data.path() / "transcripts"));
}

TEST(Transcript, RejectedTranscriptIsKeptAsideBeforeTheNextSave) {
  test::TempDataDir data;
  const std::string bad = R"([{"t":"user","text":"lost?"},{"t":"bogus"}])";
  fs::create_directories(data.path() / "transcripts");
  test::write_all(transcript_path(5), bad);
  // Called without a second argument, the load refuses the file but leaves it in place, so it is
  // up to the following save to rescue it.
  ASSERT_EQ(load_transcript(5), std::nullopt);

  EntryStates map;
  // Gives the entry a conversation in memory first, so the append extends this one and the result
  // must be "seed" followed by "next".
  map[5].chat_lines = Lines{ChatLine::Assistant{"seed"}};
  append_chat_line(map, 5, ChatLine::User{"next"});
  EXPECT_EQ(test::read_all(transcript_path(5)), R"([{"t":"assistant","text":"seed"},{"t":"user","text":"next"}])");
  auto kept = kept_files(data.path() / "transcripts", "5.json");
  ASSERT_EQ(kept.size(), 1u);
  // The copy holds the refused bytes unchanged, including the first line, which was readable by
  // itself.
  EXPECT_EQ(test::read_all(kept[0]), bad);

  // Only the first save after the failed load sets the file aside.
  append_chat_line(map, 5, ChatLine::Note{"n"});
  EXPECT_EQ(kept_files(data.path() / "transcripts", "5.json").size(), 1u);
}

// A reply or an error text with a stray byte: the line in memory is the line read
// back, so a restart shows the same conversation.
TEST(Transcript, LinesWithInvalidUtf8AreStoredAsTheyReadBack) {
  test::TempDataDir data;
  EntryStates map;
  append_chat_line(map, 4, ChatLine::Assistant{"first"});
  // The byte 0xFF can never occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, before
  // the line is kept in memory.
  append_chat_line(map, 4, ChatLine::Note{"追问失败: 'BAD \xFF'"});
  // Both strings end in the middle of a character. The lone C3 becomes one U+FFFD, while E4 B8
  // becomes two, one for each byte. The name and the brief are both repaired, not just plain text
  // lines.
  append_chat_line(map, 4, ChatLine::Tool{"id", "Bash\xC3", std::string("ls \xE4\xB8"), ToolState::Ok});
  const Lines expected{
      ChatLine::Assistant{"first"}, ChatLine::Note{"追问失败: 'BAD \xEF\xBF\xBD'"},
      ChatLine::Tool{"id", "Bash\xEF\xBF\xBD", std::string("ls \xEF\xBF\xBD\xEF\xBF\xBD"), ToolState::Ok}};
  EXPECT_EQ(*map[4].chat_lines, expected);
  auto reloaded = load_transcript(4);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->size(), 3u);
  // Only the note is compared in full. The tool line would differ because its id "id" is not
  // stored and comes back empty.
  EXPECT_EQ((*reloaded)[1], expected[1]);
  // The repaired text is valid UTF-8, so no save found a file that it had to set aside.
  EXPECT_TRUE(kept_files(data.path() / "transcripts", "4.json").empty());
}

// Passing a pointer as second argument changes what a refused load does: the file is moved away at
// once and its new path is handed back, instead of waiting for the next save.
TEST(Transcript, UnusableTranscriptIsSetAsideOnLoadWhenAskedAndNamed) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"does not parse", R"([{"t":"user","text":"lost?"},{"t":"bogus"}])"},
      {"not UTF-8", "[{\"t\":\"note\",\"text\":\"\xFF\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDataDir data;
    fs::create_directories(data.path() / "transcripts");
    test::write_all(transcript_path(9), c.text);
    std::optional<fs::path> kept;
    EXPECT_EQ(load_transcript(9, &kept), std::nullopt);
    // Stops here when no path was given back, because the checks below dereference it.
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept_files(data.path() / "transcripts", "9.json"), std::vector<fs::path>{*kept});
    EXPECT_EQ(test::read_all(*kept), c.text);
    // The file was renamed, not copied, so the current location is free again.
    EXPECT_FALSE(fs::exists(transcript_path(9)));
    // The message for the user has to contain the full path, so that the kept file can be found.
    EXPECT_NE(transcript_set_aside_text(*kept).find(kept->string()), std::string::npos);

    // The next save starts a new file and keeps nothing more aside.
    EntryStates map;
    append_chat_line(map, 9, ChatLine::User{"next"});
    EXPECT_EQ(test::read_all(transcript_path(9)), R"([{"t":"user","text":"next"}])");
    EXPECT_EQ(kept_files(data.path() / "transcripts", "9.json").size(), 1u);
  }
}

TEST(Transcript, UsableTranscriptIsReplacedWithoutKeepingACopy) {
  test::TempDataDir data;
  EntryStates map;
  append_chat_line(map, 6, ChatLine::User{"a"});
  // A successful load between the two saves: the file is known to read, so the second save may
  // replace it without a copy.
  ASSERT_EQ(load_transcript(6), Lines{ChatLine::User{"a"}});
  append_chat_line(map, 6, ChatLine::User{"b"});
  EXPECT_TRUE(kept_files(data.path() / "transcripts", "6.json").empty());
}

// A transcript spoilt after the program read or wrote it is checked when the next
// line writes over it: kept aside when it no longer reads, replaced when it does.
TEST(Transcript, ATranscriptSpoiltSinceItWasReadOrWrittenIsKeptAsideByTheNextSave) {
  // What is put over the transcript behind the program's back, and whether the next save must keep
  // it.
  struct Replacement {
    const char* name;
    std::string text;
    bool kept;
  };
  // The last case shows the limit of the check: only readability counts. A transcript that parses
  // is replaced and its different content is lost.
  const Replacement replacements[] = {
      {"cut off", R"([{"t":"user","text":"a"},{"t":"assis)", true},
      {"a bad line", R"([{"t":"user","text":"a"},{"t":"bogus","text":"b"}])", true},
      {"not UTF-8", "[{\"t\":\"user\",\"text\":\"\xff\"}]", true},
      {"another usable transcript", R"([{"t":"note","text":"written elsewhere"}])", false},
  };
  // The program can know a file in two ways, by having written it or by having read it. Each
  // replacement is tried after both, since the check at the next save must not depend on which it
  // was.
  for (bool written_here : {true, false}) {
    for (const auto& r : replacements) {
      SCOPED_TRACE(std::string(written_here ? "written" : "read") + ", then " + r.name);
      test::TempDataDir data;
      EntryStates map;
      if (written_here) {
        append_chat_line(map, 8, ChatLine::User{"first"});
      } else {
        fs::create_directories(transcript_path(8).parent_path());
        test::write_all(transcript_path(8), R"([{"t":"user","text":"first"}])");
        // conversation_of loads the stored lines into the map. The append below therefore
        // continues from "first" in memory and never picks up lines from the replaced file.
        ASSERT_EQ(conversation_of(map, 8), Lines{ChatLine::User{"first"}});
      }
      test::write_all(transcript_path(8), r.text);
      append_chat_line(map, 8, ChatLine::Assistant{"second"});
      EXPECT_EQ(test::read_all(transcript_path(8)),
                R"([{"t":"user","text":"first"},{"t":"assistant","text":"second"}])");
      auto kept = kept_files(data.path() / "transcripts", "8.json");
      // The exact count is asserted first because kept[0] is read next.
      ASSERT_EQ(kept.size(), r.kept ? 1u : 0u);
      if (r.kept) {
        EXPECT_EQ(test::read_all(kept[0]), r.text);
      }
      // By now the file is the program's own good output again, so another save must not add a
      // second copy.
      append_chat_line(map, 8, ChatLine::Note{"third"});
      EXPECT_EQ(kept_files(data.path() / "transcripts", "8.json").size(), r.kept ? 1u : 0u);
    }
  }
}

// A run on an entry whose conversation was stored in an earlier run of the program,
// and not shown since, continues it instead of overwriting it.
TEST(Transcript, LineForAConversationNotInMemoryContinuesTheStoredOne) {
  test::TempDataDir data;
  {
    // A separate map plays the earlier run. It is gone at the end of the block, so only the file
    // carries the two lines over.
    EntryStates earlier;
    append_chat_line(earlier, 7, ChatLine::User{"before"});
    append_chat_line(earlier, 7, ChatLine::Assistant{"answer"});
  }
  EntryStates map;
  // This map has no entry 7. The append has to load the stored lines before it adds its own, or
  // the save would replace "before" and "answer" with "after" alone.
  append_chat_line(map, 7, ChatLine::Note{"after"});
  const Lines want{ChatLine::User{"before"}, ChatLine::Assistant{"answer"}, ChatLine::Note{"after"}};
  EXPECT_EQ(map[7].chat_lines, want);
  EXPECT_EQ(load_transcript(7), want);

  // Nothing usable stored: the conversation starts with the new line.
  fs::create_directories(data.path() / "transcripts");
  test::write_all(transcript_path(8), "[]");
  append_chat_line(map, 8, ChatLine::Note{"first"});
  EXPECT_EQ(map[8].chat_lines, Lines{ChatLine::Note{"first"}});
  // With nothing stored, conversation_of gives an empty list, where load_transcript gives none.
  EXPECT_EQ(conversation_of(map, 9), Lines{});
}

TEST(Transcript, OlderLocationIsMovedByteForByte) {
  test::TempDataDir data;
  // The extra spaces and the final newline never occur in what a save writes, so finding them at
  // the new location proves that the bytes were moved and not parsed and written again.
  const std::string old_text = "[ {\"t\": \"user\", \"text\": \"旧\"} ]\n";
  fs::create_directories(workspace_dir(9));
  test::write_all(old_path(9), old_text);

  EXPECT_EQ(load_transcript(9), Lines{ChatLine::User{"旧"}});
  EXPECT_EQ(test::read_all(transcript_path(9)), old_text);
  EXPECT_FALSE(fs::exists(old_path(9)));
  EXPECT_TRUE(fs::exists(workspace_dir(9)));  // only the file goes
  // The second load no longer has the older file and must get the same lines from the new
  // location.
  EXPECT_EQ(load_transcript(9), Lines{ChatLine::User{"旧"}});
}

TEST(Transcript, OlderLocationCases) {
  // One combination of files at the two locations, the lines the load gives and where the files
  // are afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> current;  // file at the current location
    std::string old_text;
    std::optional<Lines> expected;
    bool old_stays;
    std::optional<std::string> current_after;  // none: no file at the current location
    bool current_kept_aside;
  };
  const std::string valid_old = R"([{"t":"note","text":"old"}])";
  const std::string valid_new = R"([{"t":"note","text":"new"}])";
  // A current file that is valid UTF-8 wins even when it does not parse, so [{"t":1}] gives none
  // and the older file stays. One that is not UTF-8, such as the byte FE, is set aside and the
  // older file takes its place. An older file moves only if it reads as a transcript; the empty
  // array counts as readable, so it moves although the load gives none.
  const std::vector<Case> cases = {
      {"both present: current used, older left", valid_new, valid_old, Lines{ChatLine::Note{"new"}}, true, valid_new,
       false},
      {"current rejected: older not consulted", "[{\"t\":1}]", valid_old, std::nullopt, true, "[{\"t\":1}]", false},
      {"older rejected: left in place", std::nullopt, R"([{"t":"note"}])", std::nullopt, true, std::nullopt, false},
      {"older empty array: moved, gives none", std::nullopt, "[]", std::nullopt, false, "[]", false},
      {"older not UTF-8: left in place", std::nullopt, "[\"\xFF\"]", std::nullopt, true, std::nullopt, false},
      {"current not UTF-8: set aside, older moved over it", "[\xFE]", valid_old, Lines{ChatLine::Note{"old"}}, false,
       valid_old, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDataDir data;
    fs::create_directories(workspace_dir(2));
    test::write_all(old_path(2), c.old_text);
    if (c.current) {
      fs::create_directories(data.path() / "transcripts");
      test::write_all(transcript_path(2), *c.current);
    }
    EXPECT_EQ(load_transcript(2), c.expected);
    EXPECT_EQ(fs::exists(old_path(2)), c.old_stays);
    if (c.old_stays) {
      EXPECT_EQ(test::read_all(old_path(2)), c.old_text);
    }
    EXPECT_EQ(fs::exists(transcript_path(2)), c.current_after.has_value());
    if (c.current_after) {
      EXPECT_EQ(test::read_all(transcript_path(2)), *c.current_after);
    }
    auto kept = kept_files(data.path() / "transcripts", "2.json");
    EXPECT_EQ(kept.size(), c.current_kept_aside ? 1u : 0u);
    // The count above is checked with EXPECT, which carries on after a failure, so an empty list
    // has to be ruled out before kept[0] is used.
    if (c.current_kept_aside && !kept.empty()) {
      EXPECT_EQ(test::read_all(kept[0]), *c.current);
    }
  }
}

}  // namespace
}  // namespace vorrel

namespace vorrel {
namespace {

TEST(Transcript, OlderFileStaysWhenItsCopyCannotBeWritten) {
  test::TempDataDir data;
  const std::string old_text = R"([{"t":"user","text":"only copy"}])";
  fs::create_directories(workspace_dir(8));
  test::write_all(workspace_dir(8) / "transcript.json", old_text);
  // A file with the folder's name makes the move to the new location impossible.
  test::write_all(data.path() / "transcripts", "blocks the folder");

  // The lines come from the older file even though it could not be moved, and that file must
  // survive because it is the only copy.
  EXPECT_EQ(load_transcript(8), std::vector<ChatLine>{ChatLine::User{"only copy"}});
  EXPECT_EQ(test::read_all(workspace_dir(8) / "transcript.json"), old_text);
}

}  // namespace
}  // namespace vorrel
