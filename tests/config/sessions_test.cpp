/*
 * Stores two maps in a temporary data directory and reads them back: names to session ids in
 * sessions.json, and names to message lists in api_sessions.json. A file that can't be read as its
 * map loads as empty and stays in place. The next save then moves it aside under a .bad- name
 * before writing the new one, while a file that still reads is simply replaced. Many tests write
 * the file directly, behind the back of the load and save functions, to set up these states.
 */
#include "config/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

// The name must stand at the very start, so asking for sessions.json doesn't also count the copies
// of api_sessions.json. The order of the result is whatever the directory gives.
std::vector<fs::path> kept_files(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".bad-")) out.push_back(e.path());
  return out;
}

TEST(Sessions, CliMapRoundTripAndLayout) {
  test::TempDataDir data;
  EXPECT_TRUE(load_cli_sessions().empty());  // no file
  CliSessionMap map{{"翻译", "ses_1"}, {"a\"b", "x\ny"}};
  ASSERT_TRUE(save_cli_sessions(map));
  // Entries come out in byte order of their keys, not in the order given above: "a" is 0x61 and
  // the first byte of "翻" is 0xE7. Text outside ASCII is written as it is, and no line break ends
  // the file.
  EXPECT_EQ(test::read_all(data.path() / "sessions.json"), "{\n  \"a\\\"b\": \"x\\ny\",\n  \"翻译\": \"ses_1\"\n}");
  EXPECT_EQ(load_cli_sessions(), map);

  ASSERT_TRUE(save_cli_sessions({}));
  EXPECT_EQ(test::read_all(data.path() / "sessions.json"), "{}");
}

// A conversation whose reply carried a stray byte is still read back at the next start.
TEST(Sessions, TextsWithInvalidUtf8AreStoredReadably) {
  test::TempDataDir data;
  // The byte 0xff can't occur in UTF-8. Written raw, it would make the whole file unreadable at
  // the next load, so the save replaces it with U+FFFD, the bytes EF BF BD.
  ASSERT_TRUE(save_api_sessions({{"聊天", {api_message_user("hi"), api_message_assistant("BAD \xff")}}}));
  // 0xc3 opens a two-byte character that never comes. It sits in the key, so keys must be mended
  // just like values.
  ASSERT_TRUE(save_cli_sessions({{"任务\xc3", "ses_\xfe"}}));
  EXPECT_EQ(load_api_sessions(),
            (ApiSessionMap{{"聊天", {api_message_user("hi"), api_message_assistant("BAD \xef\xbf\xbd")}}}));
  EXPECT_EQ(load_cli_sessions(), (CliSessionMap{{"任务\xef\xbf\xbd", "ses_\xef\xbf\xbd"}}));
}

TEST(Sessions, ApiMapRoundTripAndLayout) {
  test::TempDataDir data;
  ApiSessionMap map{{"empty", {}}, {"t", {api_message_user("q"), api_message_assistant("a")}}};
  ASSERT_TRUE(save_api_sessions(map));
  EXPECT_EQ(test::read_all(data.path() / "api_sessions.json"),
            "{\n  \"empty\": [],\n  \"t\": [\n    {\n      \"role\": \"user\",\n      \"text\": \"q\"\n    },\n"
            "    {\n      \"role\": \"assistant\",\n      \"text\": \"a\"\n    }\n  ]\n}");
  // The name with no messages comes back too: an empty list is kept as an entry, not treated as
  // absent.
  EXPECT_EQ(load_api_sessions(), map);
  ASSERT_TRUE(save_api_sessions({}));
  EXPECT_EQ(test::read_all(data.path() / "api_sessions.json"), "{}");
}

// Reading is all or nothing: one number among the values empties the whole map, even the good
// entries before it. White space around the object is accepted, but a byte order mark or other
// text after it isn't.
TEST(Sessions, CliFileShapes) {
  struct Case {
    const char* text;
    CliSessionMap expected;
  } cases[] = {
      {R"({"a": "1", "b": "2"})", {{"a", "1"}, {"b", "2"}}},
      {R"({"a": "1", "a": "2"})", {{"a", "2"}}},  // later value wins
      {" \n{}\r\n\t", {}},
      {R"(["a", "b"])", {}},
      {R"({"a": "1", "b": 2, "c": "3"})", {}},
      {R"({"a": "1"} x)", {}},
      {"\xEF\xBB\xBF{\"a\": \"1\"}", {}},
      {"{\"a\": \"\xFF\"}", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    test::TempDataDir data;
    test::write_all(data.path() / "sessions.json", c.text);
    EXPECT_EQ(load_cli_sessions(), c.expected) << c.text;
  }
}

// A message is an object with role and text or an array of exactly those two in that order.
// Unknown members and unknown roles pass, but one faulty message empties the whole map, as with
// "u" costing the good "t". A repeated "text" is a fault here, whereas a repeated name in
// sessions.json takes the later value.
TEST(Sessions, ApiFileShapes) {
  struct Case {
    const char* text;
    ApiSessionMap expected;
  } cases[] = {
      {R"({"t": [{"role": "user", "text": "q", "extra": [1, {}]}]})", {{"t", {api_message_user("q")}}}},
      {R"({"t": [["assistant", "a"]]})", {{"t", {api_message_assistant("a")}}}},
      {R"({"t": [{"role": "other", "text": ""}]})", {{"t", {ApiMessage{"other", ""}}}}},
      {R"({"t": [{"role": "user", "text": "q"}], "u": [{"role": "user"}]})", {}},  // one lacks "text"
      {R"({"t": [{"role": "user", "text": "q", "text": "r"}]})", {}},
      {R"({"t": [["user"]]})", {}},
      {R"({"t": [["user", "a", "b"]]})", {}},
      {R"({"t": {"role": "user", "text": "q"}})", {}},
      {R"({"t": [{"role": "user", "text": null}]})", {}},
  };
  for (const auto& c : cases) {
    test::TempDataDir data;
    test::write_all(data.path() / "api_sessions.json", c.text);
    EXPECT_EQ(load_api_sessions(), c.expected) << c.text;
  }
}

TEST(Sessions, ExtraKeysAreNotWrittenBack) {
  test::TempDataDir data;
  // The members stand in another order and with an extra one, so the text below shows that the
  // file is written from the loaded values and not copied.
  test::write_all(data.path() / "api_sessions.json", R"({"t": [{"text": "q", "x": 1, "role": "user"}]})");
  ASSERT_TRUE(save_api_sessions(load_api_sessions()));
  EXPECT_EQ(test::read_all(data.path() / "api_sessions.json"),
            "{\n  \"t\": [\n    {\n      \"role\": \"user\",\n      \"text\": \"q\"\n    }\n  ]\n}");
  // A file that reads isn't set aside, even though saving it loses the extra member.
  EXPECT_TRUE(kept_files(data.path(), "api_sessions.json").empty());
}

// A file that does not parse loads empty, but the first save keeps it aside
// instead of destroying what the user had.
TEST(Sessions, UnparsableFileIsKeptAsideByTheFirstSave) {
  test::TempDataDir data;
  const std::string broken = R"({"t": "ses_1", )";
  test::write_all(data.path() / "sessions.json", broken);
  test::write_all(data.path() / "api_sessions.json", broken);
  EXPECT_TRUE(load_cli_sessions().empty());
  EXPECT_TRUE(load_api_sessions().empty());
  // Loading alone must not move or change the file; that waits for a save.
  EXPECT_EQ(test::read_all(data.path() / "sessions.json"), broken);

  ASSERT_TRUE(save_cli_sessions({{"t", "ses_2"}}));
  // Saving an empty map must keep the old file aside as well. It would otherwise be the easiest
  // way to lose the user's text.
  ASSERT_TRUE(save_api_sessions({}));
  for (const char* name : {"sessions.json", "api_sessions.json"}) {
    auto kept = kept_files(data.path(), name);
    ASSERT_EQ(kept.size(), 1u) << name;
    EXPECT_EQ(test::read_all(kept[0]), broken);
  }
  EXPECT_EQ(load_cli_sessions(), (CliSessionMap{{"t", "ses_2"}}));

  // Later saves write in place; only the first one moved the old file.
  ASSERT_TRUE(save_cli_sessions({}));
  EXPECT_EQ(kept_files(data.path(), "sessions.json").size(), 1u);
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(data.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A file spoilt after the program read or wrote it (cut off, edited by hand) is
// checked when the next save writes over it: kept aside when it no longer reads,
// replaced as usual when it still does. Also when it was never read at all.
TEST(Sessions, AFileSpoiltSinceItWasReadOrWrittenIsKeptAsideByTheNextSave) {
  // The same steps for either file, so that one loop can drive both. save_first and load return
  // nothing because ASSERT_TRUE may stand only in a function returning void, while the other two
  // hand back a bool for the loop to check.
  struct File {
    const char* name;
    std::function<void()> save_first;
    std::function<void()> load;
    std::function<bool()> save_next;
    std::function<bool()> holds_next;
  };
  const CliSessionMap cli_next{{"t", "ses_next"}};
  const ApiSessionMap api_next{{"t", {api_message_user("next")}}};
  const File files[] = {
      {"sessions.json",
       [] {
         ASSERT_TRUE(save_cli_sessions({{"t", "ses_first"}}));
       },
       [] { (void)load_cli_sessions(); }, [&] { return save_cli_sessions(cli_next).has_value(); },
       [&] { return load_cli_sessions() == cli_next; }},
      {"api_sessions.json",
       [] {
         ASSERT_TRUE(save_api_sessions({{"t", {api_message_user("first")}}}));
       },
       [] { (void)load_api_sessions(); }, [&] { return save_api_sessions(api_next).has_value(); },
       [&] { return load_api_sessions() == api_next; }},
  };
  struct Replacement {
    const char* name;
    std::string text;
    // Whether the text must turn up in a .bad- file after the next save.
    bool kept;
  };
  const Replacement replacements[] = {
      {"cut off", R"({"t": "ses_first", "u": )", true},
      {"not a map", R"(["a list", "of words, not a map"])", true},
      {"not UTF-8", "{\"t\": \"\xff\xfe a name cut in half\"}", true},
      {"another usable map", R"({"other": []})", false},
  };
  for (const auto& f : files) {
    // Two files, three earlier states and four replacements make 24 runs. For "never read" neither
    // branch below applies, so the save meets a file that this run hasn't loaded.
    for (const char* before : {"saved", "loaded", "never read"}) {
      for (const auto& r : replacements) {
        // The usable replacement of sessions.json holds strings.
        std::string text = r.kept || f.name == std::string("api_sessions.json") ? r.text : R"({"other": "ses_9"})";
        SCOPED_TRACE(std::string(f.name) + ", " + before + ", then " + r.name);
        test::TempDataDir data;
        const fs::path path = data.path() / f.name;
        // The std::string makes == compare the characters; two plain char pointers would be
        // compared by address.
        if (before == std::string("saved")) f.save_first();
        if (before == std::string("loaded")) {
          // The file is good when it is loaded, so an earlier good read must not make the save
          // trust what has replaced it since.
          test::write_all(path, R"({})");
          f.load();
        }
        test::write_all(path, text);
        ASSERT_TRUE(f.save_next());
        EXPECT_TRUE(f.holds_next());
        auto kept = kept_files(data.path(), f.name);
        // ASSERT and not EXPECT, because kept[0] is read next and must exist.
        ASSERT_EQ(kept.size(), r.kept ? 1u : 0u);
        if (r.kept) {
          EXPECT_EQ(test::read_all(kept[0]), text);
        }
        // The file is ours again: the save after it writes in place.
        ASSERT_TRUE(f.save_next());
        EXPECT_EQ(kept_files(data.path(), f.name).size(), r.kept ? 1u : 0u);
      }
    }
  }
}

TEST(Sessions, SaveFailureIsReported) {
  test::TempDataDir data;
  fs::create_directory(data.path() / "sessions.json");
  // With something inside, the folder can't be dropped as an empty one could; it has to be moved
  // as a whole, which counts as one kept entry below.
  fs::create_directory(data.path() / "sessions.json" / "inside");
  EXPECT_TRUE(load_cli_sessions().empty());
  // The unreadable folder is moved aside, then the file is written.
  ASSERT_TRUE(save_cli_sessions({{"a", "b"}}));
  EXPECT_EQ(load_cli_sessions(), (CliSessionMap{{"a", "b"}}));
  EXPECT_EQ(kept_files(data.path(), "sessions.json").size(), 1u);

  test::TempDataDir other;
  // A file can't be renamed over a folder, so a save that goes straight to its rename gets an
  // error from the system and must pass it on.
  fs::create_directory(other.path() / "api_sessions.json");
  fs::create_directory(other.path() / "api_sessions.json" / "inside");
  auto r = save_api_sessions({});  // never loaded: nothing to keep, and the rename fails
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vorrel
