// Pages "内嵌 Agent", "本地 CLI", "通用" and "快速执行任务".
#include <gtest/gtest.h>

#include <filesystem>

#include "app/views/settings/cli_status.h"
#include "app/views/settings/settings.h"
#include "settings_fixture.h"
#include "ui/widgets/util.h"

using namespace vorrel;
using test::SettingsFixture;

namespace {

// Checks what four settings pages show and what their controls do to the configuration. A GUI test
// builds a SettingsFixture from a Config, turns to a page, acts on controls by id and compares
// App::config, the copy being edited, with the expected value and sometimes with saved_config. The
// two status tables call cli_model_status and cli_path_status directly, with no window. Text and
// control positions come from the last recorded frame, so a test that changes config itself has to
// draw a frame before reading the screen again.
ModelConfig named(const std::string& name, ApiProtocol p, const std::string& key) {
  ModelConfig m;
  m.name = name;
  m.protocol = p;
  m.api_key = key;
  return m;
}

}  // namespace

TEST(AgentPage, ModelComboAndRanges) {
  Config c;
  c.models = {named("a", ApiProtocol::Openai, "k"), named("b", ApiProtocol::Anthropic, "k")};
  c.agent_retries = 0;  // out of range in the file: kept until edited
  SettingsFixture f(c);
  f.page(SettingsSection::Agent);
  EXPECT_TRUE(f.has_text("默认"));
  EXPECT_TRUE(f.has_text("25"));
  // Drawing the page must not write a clamped number back, or merely looking at it would count as
  // an edit.
  EXPECT_EQ(f.app->config.agent_retries, 0u);
  ASSERT_TRUE(f.choose("cfg-agent-model", 0, "b"));
  EXPECT_EQ(f.app->config.agent_model, "b");
  // The frame that took the choice may have drawn the old label already, so the closed combo box
  // is read from a new one.
  f.frame();
  EXPECT_TRUE(f.has_text("b"));
  ASSERT_TRUE(f.choose("cfg-agent-model", 0, "默认"));
  // The default is stored as an empty name, not as the label shown.
  EXPECT_EQ(f.app->config.agent_model, "");
  // Typing 120 into "最大步数" gives 99.
  ASSERT_TRUE(f.type_into_drag("cfg-agent-steps", "120"));
  EXPECT_EQ(f.app->config.agent_max_steps, 99u);
}

TEST(AgentPage, WithoutConfigurationsOnlyDefaultsAreOffered) {
  Config c;
  // No configuration has this name. The CLI page still shows it next to the missing status, so the
  // user sees what the setting refers to.
  c.claude_model = "gone";
  SettingsFixture f(c);
  f.page(SettingsSection::Agent);
  ASSERT_TRUE(f.click("cfg-agent-model"));
  f.frame();
  EXPECT_TRUE(f.hit("combo:默认"));
  f.page(SettingsSection::LocalCli);
  EXPECT_TRUE(f.has_text("× 配置已不存在"));
  EXPECT_TRUE(f.has_text("gone"));
}

TEST(CliPage, ModelStatusTable) {
  // Each entry holds a name, whether it speaks the Anthropic protocol, and whether its key is
  // missing. The second "anth" would fail on both counts, so a √ for "anth" can only come from the
  // first.
  const std::vector<CliChoice> choices = {
      {"anth", true, false}, {"oai", false, false}, {"nokey", true, true}, {"anth", false, true}};
  struct Case {
    std::string model;
    bool needs_anthropic;
    std::string text;
  } cases[] = {
      {"missing", false, "× 配置已不存在"}, {"nokey", true, "× 未填 Key"},    {"oai", true, "× 需 Anthropic 协议"},
      {"oai", false, "√ 仅软件内生效"},     {"anth", true, "√ 仅软件内生效"},  // the first of two same-named wins
  };
  for (const Case& c : cases) EXPECT_EQ(cli_model_status(c.model, choices, c.needs_anthropic).text, c.text);
}

TEST(CliPage, PathStatusTable) {
  test::TempDir dir;
  // An existing folder is enough for "√ 有效"; the check does not insist on a program file. Padding
  // is trimmed first: " folder " is still valid, and three spaces count as an empty field.
  const std::string folder = dir.path().string();
  // The detected command carries its own quotation marks. The hint drops them, while the hover
  // text keeps them.
  const std::optional<std::string> none, quoted = std::string("\"/opt/my tools/claude\"");
  struct Case {
    std::string path;
    const std::optional<std::string>& detected;
    std::string hint, status, hover;
  } cases[] = {
      {"", none, "留空自动探测（未检测到）", "× 未检测到",
       "对应执行方式的任务不可运行；安装后重启软件，或手动指定命令位置"},
      {"   ", quoted, "/opt/my tools/claude", "√ 已自动探测", "留空自动使用：\"/opt/my tools/claude\""},
      {folder, none, "留空自动探测（未检测到）", "√ 有效", "任务将使用该路径"},
      {" " + folder + " ", none, "留空自动探测（未检测到）", "√ 有效", "任务将使用该路径"},
      {folder + "/nope", quoted, "/opt/my tools/claude", "× 路径无效", "任务将使用该路径"},
  };
  for (const Case& c : cases) {
    const CliPathStatus s = cli_path_status(c.path, c.detected);
    // In these cases the hint follows detection alone: even the invalid "/nope" path gets the
    // detected command as its hint.
    EXPECT_EQ(s.hint, c.hint) << c.path;
    EXPECT_EQ(s.status, c.status) << c.path;
    EXPECT_EQ(s.hover, c.hover) << c.path;
  }
}

TEST(CliPage, BrowsePicksAPathAndCancelKeepsIt) {
  test::TempDir dir;
  const auto program = dir.path() / "claude";
  // The file has to exist, or the row would report an invalid path after browsing.
  test::write_all(program, "#!/bin/sh\n");
  Config c;
  c.models = {named("oai", ApiProtocol::Openai, "k"), named("anth", ApiProtocol::Anthropic, "k")};
  SettingsFixture f(c);
  f.page(SettingsSection::LocalCli);
  // The answer is queued before the click because the path is checked straight after it, with no
  // further frame.
  f.file_dialog.answer(std::optional<std::filesystem::path>(program));
  ASSERT_TRUE(f.click("cli-browse", 0));
  EXPECT_EQ(f.app->config.claude_path, program.string());
  f.frame();
  EXPECT_TRUE(f.has_text("√ 有效"));
  // No answer queued: the user cancels.
  ASSERT_TRUE(f.click("cli-browse", 0));
  EXPECT_EQ(f.app->config.claude_path, program.string());
  // Claude Code is offered only configurations on the Anthropic protocol.
  ASSERT_TRUE(f.click("cfg-cli-model", 0));
  f.frame();
  EXPECT_TRUE(f.hit("combo:anth"));
  EXPECT_FALSE(f.hit("combo:oai"));
  // The list is already open from the click above. Calling choose() here would click the combo box
  // a second time, so the entry is clicked directly.
  f.gui.click(f.hit("combo:anth")->rect.center(), f.body);
  EXPECT_EQ(f.app->config.claude_model, "anth");
  f.frame();
  EXPECT_TRUE(f.has_text("√ 仅软件内生效"));
  // Row 1 is OpenCode, which accepts the OpenAI configuration that row 0 left out of its list.
  ASSERT_TRUE(f.choose("cfg-cli-model", 1, "oai"));
  EXPECT_EQ(f.app->config.opencode_model, "oai");
  // Browsing and choosing touched the working copy only; nothing was saved.
  EXPECT_TRUE(f.app->saved_config.claude_path.empty());
}

TEST(GeneralPage, SearchEngineRow) {
  Config c;
  // Entry 2 is Baidu and entry 1, used below, is Bing. The config holds just the URL, so the
  // engine name on screen is found by comparing it with the templates.
  c.search_url = std::string(SEARCH_ENGINES[2].url_template);
  SettingsFixture f(c);
  f.page(SettingsSection::General);
  EXPECT_TRUE(f.has_text("Baidu"));
  EXPECT_FALSE(f.has_text("链接里需要 {content} 占位符，搜索时替换为条目内容"));
  // One trailing space is enough to stop the URL matching a template.
  f.app->config.search_url += " ";
  f.frame();
  EXPECT_TRUE(f.has_text("自定义"));
  // "自定义" keeps the URL and puts the cursor in the field.
  ASSERT_TRUE(f.choose("cfg-search-engine", 0, "自定义"));
  // Keyboard focus requested in one ImGui frame arrives in a later one, hence two frames before
  // WantTextInput is read.
  f.frame();
  f.frame();
  EXPECT_EQ(f.app->config.search_url, std::string(SEARCH_ENGINES[2].url_template) + " ");
  EXPECT_TRUE(ImGui::GetIO().WantTextInput);
  ASSERT_TRUE(f.choose("cfg-search-engine", 0, "Bing"));
  EXPECT_EQ(f.app->config.search_url, SEARCH_ENGINES[1].url_template);
  f.app->config.search_url = "";
  f.frame();
  EXPECT_TRUE(f.has_text("链接里需要 {content} 占位符，搜索时替换为条目内容"));
  // The placeholder may stand anywhere in the link, not just at its end.
  f.app->config.search_url = "https://x/{content}/go";
  f.frame();
  EXPECT_FALSE(f.has_text("链接里需要 {content} 占位符，搜索时替换为条目内容"));
}

TEST(GeneralPage, CheckBoxesEditTheWorkingCopyOnly) {
  SettingsFixture f;
  f.page(SettingsSection::General);
  struct Case {
    std::string salt;
    // A pointer to member lets one loop read the same option in both the working and the saved
    // Config.
    bool Config::*field;
  } cases[] = {{"cfg-autostart", &Config::autostart},
               {"cfg-web-install", &Config::web_install},
               {"cfg-kb-nav", &Config::kb_nav},
               {"cfg-show-result", &Config::show_task_result}};
  for (const Case& c : cases) {
    // Comparing with the value before the click keeps the test independent of each option's
    // default.
    const bool before = f.app->config.*c.field;
    ASSERT_TRUE(f.click(c.salt)) << c.salt;
    EXPECT_NE(f.app->config.*c.field, before) << c.salt;
    EXPECT_EQ(f.app->saved_config.*c.field, before) << c.salt;
  }
  EXPECT_TRUE(f.has_text("登录桌面后自动运行"));  // what is true of the Linux desktop
  EXPECT_FALSE(f.has_text("登录 Windows 后自动运行"));
  EXPECT_TRUE(f.has_text("500"));
}

TEST(QuickRunPage, SliderStepsAndAutoPaste) {
  SettingsFixture f;
  f.page(SettingsSection::QuickRun);
  EXPECT_TRUE(f.has_text("2.0 秒"));
  EXPECT_TRUE(f.has_text("剪贴板变化后该时长内按 Ctrl+Shift+C 弹出快速执行窗口；0 秒 = 立即弹出"));
  // Copied, so that both clicks below use the same geometry.
  const Rect r = f.hit("cfg-quick-timeout")->rect;
  // A press near the right end lands on a half-second step, at most 5.
  f.gui.click({r.max.x - 3, r.center().y}, f.body);
  EXPECT_FLOAT_EQ(f.app->config.quick_timeout, 5.0f);
  f.gui.click({r.min.x + r.width() * 0.33f, r.center().y}, f.body);
  const float t = f.app->config.quick_timeout;
  // Doubling a half-second step gives a whole number: 1.5 becomes 3, whereas 1.65 would become 3.3
  // and fail. With the bounds below, only 1.0, 1.5 and 2.0 pass, and the 5.0 set just before does
  // not.
  EXPECT_FLOAT_EQ(t * 2, std::round(t * 2));
  EXPECT_GT(t, 0.5f);
  EXPECT_LT(t, 2.5f);
  ASSERT_TRUE(f.click("cfg-quick-paste"));
  EXPECT_TRUE(f.app->config.quick_auto_paste);
}

namespace {

// The main window in points at 540 px and 150 % zoom, and the default one.
const ImVec2 NARROW_ZOOMED{360, 373};
const ImVec2 DEFAULT_WINDOW{612, 780};

}  // namespace

// A check box's label wraps beside its box where the line is too short for it: the
// row grows, no label runs past the window, and a click on any of its lines toggles.
TEST(GeneralPage, CheckBoxLabelsWrapInsideANarrowZoomedWindow) {
  SettingsFixture f({}, NARROW_ZOOMED);
  f.page(SettingsSection::General);
  // Listed from top to bottom as on the page, which the overlap check below relies on.
  const std::string_view salts[] = {"cfg-autostart", "cfg-web-install", "cfg-kb-nav", "cfg-show-result"};
  float last_bottom = 0;
  for (std::string_view salt : salts) {
    SCOPED_TRACE(salt);
    const PaintOp* box = f.hit(salt);
    ASSERT_TRUE(box);
    EXPECT_LE(box->rect.max.x, NARROW_ZOOMED.x - 16);  // inside the settings window's frame
    EXPECT_GE(box->rect.min.y, last_bottom);           // rows do not overlap
    last_bottom = box->rect.max.y;
  }
  const PaintOp* label = f.gui.record().find_text("显示任务执行结果（可直接粘贴）");
  ASSERT_TRUE(label);
  // If the label fitted on one line, the checks on line starts and on clicking a lower line would
  // prove nothing.
  ASSERT_GE(label->lines.size(), 2u);
  for (const std::string& line : label->lines) EXPECT_FALSE(line.starts_with("）")) << line;
  ASSERT_TRUE(f.scroll_into_view("cfg-show-result"));
  const bool before = f.app->config.show_task_result;
  // Read after scrolling, since the row has moved.
  const Rect r = f.hit("cfg-show-result")->rect;
  // Four points above the row's bottom edge is the last wrapped line, below the box itself.
  f.gui.click({r.center().x, r.max.y - 4}, f.body);
  EXPECT_NE(f.app->config.show_task_result, before);
}

// A hover text wraps inside the window at a space or between Chinese characters, never
// inside an address, a key name or a word.
TEST(GeneralPage, HoverTextsWrapBetweenWordsInsideTheWindow) {
  struct Tip {
    SettingsSection page;
    std::string_view salt;
    // Pieces that must each be found complete within a single line. An empty list leaves just the
    // bounds and punctuation checks.
    std::vector<std::string_view> whole;
  } tips[] = {
      {SettingsSection::General, "cfg-web-install", {"vorrel://", "127.0.0.1:8996"}},
      {SettingsSection::General, "cfg-kb-nav", {"Ctrl+Shift+V", "NOACTIVATE", "Ctrl+数字"}},
      {SettingsSection::General, "cfg-autostart", {}},
      {SettingsSection::QuickRun, "cfg-quick-paste", {}},
  };
  for (const ImVec2 size : {NARROW_ZOOMED, DEFAULT_WINDOW}) {
    SettingsFixture f({}, size);
    for (const Tip& t : tips) {
      SCOPED_TRACE(testing::Message() << size.x << " " << t.salt);
      f.page(t.page);
      ASSERT_TRUE(f.scroll_into_view(t.salt));
      f.gui.hover(f.hit(t.salt)->rect.center(), f.body);
      const PaintOp* tip = nullptr;
      // The hover text is recognised by length: over 60 bytes, which about 21 Chinese characters
      // reach at three bytes each in UTF-8. The last match is kept, so a hover text recorded after
      // the page wins over a long label.
      for (const PaintOp* op : f.gui.record().of_kind(OpKind::Text))
        if (op->text.size() > 60) tip = op;
      ASSERT_TRUE(tip) << "no hover text";
      EXPECT_GE(tip->rect.min.x, 0.0f);
      EXPECT_LE(tip->rect.max.x, size.x);
      ASSERT_FALSE(tip->lines.empty());
      for (std::string_view word : t.whole) {
        EXPECT_TRUE(std::any_of(tip->lines.begin(), tip->lines.end(),
                                [&](const std::string& l) { return l.find(word) != std::string::npos; }))
            << word << " split across lines";
      }
      // By Chinese typesetting rules these closing marks stay with the text before them and may
      // not begin a line.
      for (const std::string& line : tip->lines)
        for (std::string_view closing : {"，", "；", "）", "」", "、", "。"})
          EXPECT_FALSE(line.starts_with(closing)) << line;
      // Moves the mouse off the control, so its hover text is not taken for the next one's.
      f.gui.hover({1, 1}, f.body);
    }
  }
}
