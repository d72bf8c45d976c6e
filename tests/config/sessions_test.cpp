#include "config/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(test::read_all(data.path() / "sessions.json"), "{\n  \"a\\\"b\": \"x\\ny\",\n  \"翻译\": \"ses_1\"\n}");
  EXPECT_EQ(load_cli_sessions(), map);

  ASSERT_TRUE(save_cli_sessions({}));
  EXPECT_EQ(test::read_all(data.path() / "sessions.json"), "{}");
}

TEST(Sessions, ApiMapRoundTripAndLayout) {
  test::TempDataDir data;
  ApiSessionMap map{{"empty", {}}, {"t", {api_message_user("q"), api_message_assistant("a")}}};
  ASSERT_TRUE(save_api_sessions(map));
  EXPECT_EQ(test::read_all(data.path() / "api_sessions.json"),
            "{\n  \"empty\": [],\n  \"t\": [\n    {\n      \"role\": \"user\",\n      \"text\": \"q\"\n    },\n"
            "    {\n      \"role\": \"assistant\",\n      \"text\": \"a\"\n    }\n  ]\n}");
  EXPECT_EQ(load_api_sessions(), map);
  ASSERT_TRUE(save_api_sessions({}));
  EXPECT_EQ(test::read_all(data.path() / "api_sessions.json"), "{}");
}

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
  test::write_all(data.path() / "api_sessions.json", R"({"t": [{"text": "q", "x": 1, "role": "user"}]})");
  ASSERT_TRUE(save_api_sessions(load_api_sessions()));
  EXPECT_EQ(test::read_all(data.path() / "api_sessions.json"),
            "{\n  \"t\": [\n    {\n      \"role\": \"user\",\n      \"text\": \"q\"\n    }\n  ]\n}");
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
  EXPECT_EQ(test::read_all(data.path() / "sessions.json"), broken);

  ASSERT_TRUE(save_cli_sessions({{"t", "ses_2"}}));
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

TEST(Sessions, SaveFailureIsReported) {
  test::TempDataDir data;
  fs::create_directory(data.path() / "sessions.json");
  fs::create_directory(data.path() / "sessions.json" / "inside");
  EXPECT_TRUE(load_cli_sessions().empty());
  // The unreadable folder is moved aside, then the file is written.
  ASSERT_TRUE(save_cli_sessions({{"a", "b"}}));
  EXPECT_EQ(load_cli_sessions(), (CliSessionMap{{"a", "b"}}));
  EXPECT_EQ(kept_files(data.path(), "sessions.json").size(), 1u);

  test::TempDataDir other;
  fs::create_directory(other.path() / "api_sessions.json");
  fs::create_directory(other.path() / "api_sessions.json" / "inside");
  auto r = save_api_sessions({});  // never loaded: nothing to keep, and the rename fails
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vorrel
