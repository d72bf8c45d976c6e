// The settings window's frame, pages, save sequence and zoom preview.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <imgui_internal.h>

#include "app/runs/balance.h"
#include "app/views/settings/settings.h"
#include "config/presets.h"
#include "settings_fixture.h"

using namespace vorrel;
using test::SettingsFixture;

// Checks the settings window as a whole, from its size to what saving and closing leave behind.
// Controls edit App::config; a successful save carries it into saved_config, the shared values,
// the theme and the desktop registrations, and closing any other way takes the preview back. Some
// tests press the real buttons, others call save_settings directly and read the toast and the
// settings_open flag. Write failures are provoked by a folder standing where config.json belongs,
// registration failures by the fake integration.
TEST(SettingsWindow, SizeFollowsTheMainWindow) {
  // The rows follow from a few limits. Width is the main window's less 32, at most 580, so 540
  // gives 508. Height grows by 0.9 per point: from 560 to 780 is 220 points more and gives 198
  // more, 378.6 to 576.6. At 366 it reaches the floor of 204, which 300 gets too, and 577 is the
  // ceiling.
  struct Case {
    float w, h, width, height;
  } cases[] = {
      {612, 780, 580, 576.6f}, {540, 780, 508, 576.6f}, {612, 560, 580, 378.6f},
      {612, 366, 580, 204},    {612, 300, 580, 204},    {2000, 2000, 580, 577},
  };
  for (const Case& c : cases) {
    SettingsSize s = settings_window_size(c.w, c.h);
    EXPECT_FLOAT_EQ(s.width, c.width) << c.w;
    EXPECT_NEAR(s.height, c.height, 0.01) << c.h;
  }
}

TEST(SettingsWindow, PageListSwitchesPagesInTheSameFrame) {
  SettingsFixture f;
  f.frame();
  for (std::string_view label : SETTINGS_SECTION_LABELS) EXPECT_TRUE(f.has_text(label)) << label;
  EXPECT_TRUE(f.has_text("设置"));
  EXPECT_TRUE(f.has_text("大模型 API（可配置多套，Agent按需选用）"));
  struct Case {
    int64_t entry;
    std::string_view heading;
  } cases[] = {{1, "内嵌 Agent"},
               {2, "本地 CLI（Claude Code / OpenCode 任务依赖）"},
               {3, "通用"},
               {4, "快速执行任务"},
               {0, "大模型 API（可配置多套，Agent按需选用）"}};
  // Page 0 is open at the start, so it comes last in the table, where clicking it is a real
  // change.
  for (const Case& c : cases) {
    ASSERT_TRUE(f.click("settings-page", c.entry));
    EXPECT_EQ(f.app->settings.section, static_cast<size_t>(c.entry));
    // No frame is drawn between the click and this check: the click itself must already bring up
    // the new page.
    EXPECT_TRUE(f.has_text(c.heading)) << c.heading;
  }
  // An index past the last page shows the last page.
  f.app->settings.section = 9;
  f.frame();
  EXPECT_TRUE(f.has_text("快速执行任务"));
}

TEST(SettingsWindow, SaveWritesAppliesAndClosesInItsOrder) {
  Config c;
  c.models = {default_model_config()};
  SettingsFixture f(c);
  // These edits go straight into the working copy, in place of the page's controls. Each shows up
  // somewhere different after the save: shared values, registrations, theme or file.
  f.app->config.max_items = 900;
  f.app->config.kb_nav = false;
  f.app->config.autostart = true;
  f.app->config.web_install = false;
  f.app->config.dark_theme = false;
  f.app->config.models[0].api_key = "sk-secret-typed";
  // A keyboard selection makes no sense once kb_nav is off, so the save has to clear this one.
  f.app->history.kb_selection = 3;
  // Starts registered, so that saving with web_install off has something to remove.
  f.integration.url_scheme = true;
  ASSERT_TRUE(f.click("settings-save"));
  EXPECT_EQ(f.app->toast_text, "设置已保存");
  EXPECT_FALSE(f.app->history.settings_open);
  EXPECT_EQ(f.app->saved_config, f.app->config);
  EXPECT_EQ(f.shared->max_items.load(), 900);
  EXPECT_FALSE(f.shared->kb_nav.load());
  EXPECT_FALSE(f.shared->accept_web_tasks.load());
  EXPECT_FALSE(f.app->history.kb_selection);
  EXPECT_FALSE(theme().dark);
  EXPECT_TRUE(f.integration.autostart);
  EXPECT_FALSE(f.integration.url_scheme);
  // The key reaches the file only protected.
  const std::string file = test::read_all(f.data.path() / "config.json");
  // Both checks are needed: a save that dropped the key altogether would pass this one but not the
  // next.
  EXPECT_EQ(file.find("sk-secret-typed"), std::string::npos);
  EXPECT_NE(file.find(PROTECTED_KEY_PREFIX), std::string::npos);
  // The theme is global and outlives the fixture, so the colours are put back for the tests that
  // follow.
  use_theme_colors(true);
}

TEST(SettingsWindow, SaveEffectsTable) {
  struct Case {
    std::string name;
    bool break_file = false;
    bool fail_registration = false;
    bool switch_results = false;
    int entries = 0;
    // Compared as a prefix, because a write error's own text follows "保存失败: ".
    std::string toast;
    bool saved = true;
  } cases[] = {
      {"plain", false, false, false, 0, "设置已保存", true},
      {"file fails", true, false, false, 0, "保存失败: ", false},
      {"results switched", false, false, true, 3, "设置已保存，已切换 3 条历史记录", true},
      {"nothing to switch", false, false, true, 0, "设置已保存", true},
      {"autostart fails", false, true, false, 0, "设置已保存，但自启项同步失败: 注册失败", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config base;
    // Starts off, so that switch_results is a real change of the option.
    base.show_task_result = false;
    SettingsFixture f(base);
    for (int i = 0; i < c.entries; ++i) test::add_entry(*f.shared, ItemKind::Text, "e" + std::to_string(i), 100 + i);
    if (c.entries) {
      // The block ends the database lock before save_settings runs, which has to reach the same
      // entries to switch them.
      auto db = f.shared->db.lock();
      // A new history.db numbers its entries from 1, so ids 1 to 3 are the ones just added.
      for (int64_t id = 1; id <= c.entries; ++id) ASSERT_TRUE(db->set_ai_result(id, "r", std::nullopt));
    }
    // A folder that is not empty takes the file's name, so the file can neither be written nor
    // moved into place.
    if (c.break_file) std::filesystem::create_directories(f.data.path() / "config.json" / "x");
    f.integration.fail_calls = c.fail_registration;
    f.integration.url_scheme = false;
    f.app->config.max_items = 777;
    if (c.switch_results) f.app->config.show_task_result = true;
    const Config before = f.app->saved_config;
    save_settings(*f.app, *f.app);
    EXPECT_EQ(f.app->toast_text.rfind(c.toast, 0), 0u) << f.app->toast_text;
    // The window stays open only when the file was not written. A failed registration still counts
    // as saved and closes it.
    EXPECT_EQ(f.app->history.settings_open, !c.saved);
    if (c.saved) {
      EXPECT_EQ(f.app->saved_config, f.app->config);
      EXPECT_EQ(f.shared->max_items.load(), 777);
    } else {
      // Nothing in memory changed: the saved copy, the shared values, the desktop.
      EXPECT_EQ(f.app->saved_config, before);
      EXPECT_NE(f.shared->max_items.load(), 777);
      // The edit survives in the working copy, so the user can try again without retyping it.
      EXPECT_EQ(f.app->config.max_items, 777u);
      EXPECT_FALSE(f.integration.autostart);
    }
    // A failed autostart leaves the link handler as it was.
    if (c.fail_registration) {
      EXPECT_FALSE(f.integration.url_scheme);
    } else if (c.saved) {
      // web_install was left at its default, which is on, so the save registers the link handler.
      EXPECT_TRUE(f.integration.url_scheme);
    }
  }
}

TEST(SettingsWindow, AFailedSaveCanBeRetried) {
  SettingsFixture f;
  std::filesystem::create_directories(f.data.path() / "config.json" / "x");
  f.app->config.max_items = 321;
  save_settings(*f.app, *f.app);
  EXPECT_TRUE(f.app->history.settings_open);
  // Clears the obstacle. The second save then succeeds with the edit still held in the working
  // copy.
  std::filesystem::remove_all(f.data.path() / "config.json");
  save_settings(*f.app, *f.app);
  EXPECT_EQ(f.app->toast_text, "设置已保存");
  EXPECT_EQ(f.app->saved_config.max_items, 321u);
}

TEST(SettingsWindow, AFailedLinkHandlerSyncSaysSo) {
  // Only the link handler call is overridden, so autostart succeeds as usual and the save gets as
  // far as the step that fails. Declared before the fixture, it is also destroyed after the App
  // that reaches it through plat.
  struct OnlyUrlFails : platform::fake::FakeIntegration {
    Result<void> set_url_scheme(bool) override { return fail(Error::with_cause("写入协议注册表值失败", "只读")); }
  } integration;
  SettingsFixture f;
  f.plat.integration = &integration;
  save_settings(*f.app, *f.app);
  // The toast joins three parts with colons: the failed step, the error and its cause.
  EXPECT_EQ(f.app->toast_text, "设置已保存，但协议注册同步失败: 写入协议注册表值失败: 只读");
  EXPECT_FALSE(f.app->history.settings_open);
}

namespace {

// Types a percentage into "界面缩放" (a double-click turns the drag field into text).
void type_zoom(SettingsFixture& f, const std::string& percent) {
  f.page(SettingsSection::General);
  // A failed ASSERT leaves just this helper, not the test that called it; the caller checks
  // ui_scale itself before going on.
  ASSERT_TRUE(f.type_into_drag("cfg-ui-scale", percent));
}

}  // namespace

TEST(SettingsWindow, ZoomIsPreviewedAndTakenBackUnlessSaved) {
  struct Case {
    std::string how;
    float zoom_after;
  } cases[] = {{"close button", 1.0f}, {"escape", 1.0f}, {"bottom bar", 1.0f}, {"save", 1.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SettingsFixture f;
    type_zoom(f, "150");
    ASSERT_FLOAT_EQ(f.app->config.ui_scale, 1.5f);
    // The preview reaches the fonts as soon as the value is typed, before any save.
    EXPECT_FLOAT_EQ(f.app->fonts.pixels_per_point(), 1.5f);
    EXPECT_TRUE(f.has_text("150%"));
    if (c.how == "close button") {
      f.gui.click(f.hit("关闭")->rect.center(), f.body);
    } else if (c.how == "escape") {
      f.gui.key(ImGuiKey_Escape, f.body);
    } else if (c.how == "bottom bar") {
      f.app->history.settings_open = false;  // what its settings button does
      // Clearing the flag does nothing by itself; the next frame notices the closed window and
      // takes the preview back.
      f.frame();
    } else {
      ASSERT_TRUE(f.click("settings-save"));
    }
    EXPECT_FALSE(f.app->history.settings_open);
    EXPECT_FLOAT_EQ(f.app->fonts.pixels_per_point(), c.zoom_after);
    // Unsaved zoom falls back to the stored 1.0; after a save the stored value is 1.5 as well.
    EXPECT_FLOAT_EQ(f.app->saved_config.ui_scale, c.zoom_after);
  }
}

TEST(SettingsWindow, ClosingSaysWhenItDropsAnEditAndOpeningFocusesTheFirstField) {
  SettingsFixture f;
  f.page(SettingsSection::General);
  ASSERT_TRUE(f.click("关闭"));
  EXPECT_FALSE(f.app->history.settings_open);
  // Nothing was edited, so closing must not claim that changes were dropped.
  EXPECT_NE(f.app->toast_text, "设置未保存：本次修改已放弃");
  // Opened again, the keyboard is in the page's first field: typing lands there.
  f.app->history.settings_open = true;
  // A reopened window needs a few frames to be laid out and to pass the keyboard to its first
  // field.
  for (int i = 0; i < 3; ++i) f.frame();
  const std::string before = f.app->config.search_url;
  f.gui.type("x", f.body);
  EXPECT_NE(f.app->config.search_url, before) << "typing went nowhere";
  // Leaves the text field first. With the cursor still in it, Escape would go to the field and not
  // close the window.
  f.gui.click({2, 2}, f.body);
  f.gui.key(ImGuiKey_Escape, f.body);
  EXPECT_FALSE(f.app->history.settings_open);
  EXPECT_EQ(f.app->toast_text, "设置未保存：本次修改已放弃");
}

TEST(SettingsWindow, ZoomPercentOfStoredValues) {
  EXPECT_EQ(settings_zoom_percent(1.234f), 123);
  // NaN and numbers beyond int need their own handling, since converting them to int is undefined
  // in C++. NaN becomes 0 and the others stop at the nearest limit.
  EXPECT_EQ(settings_zoom_percent(std::nanf("")), 0);
  EXPECT_EQ(settings_zoom_percent(1e30f), INT_MAX);
  EXPECT_EQ(settings_zoom_percent(-1e30f), INT_MIN);
}

TEST(SettingsWindow, EscapeInATextFieldOnlyLeavesTheField) {
  SettingsFixture f;
  f.page(SettingsSection::General);
  ASSERT_TRUE(f.click("cfg-search-url"));
  f.gui.key(ImGuiKey_Escape, f.body);
  EXPECT_TRUE(f.app->history.settings_open);
  // Lets the field finish giving up the keyboard, so that the second Escape reaches the window.
  f.frame();
  f.gui.key(ImGuiKey_Escape, f.body);
  EXPECT_FALSE(f.app->history.settings_open);
}

TEST(SettingsWindow, EachPageKeepsItsPageAcrossClosing) {
  SettingsFixture f;
  ASSERT_TRUE(f.click("settings-page", 3));
  ASSERT_TRUE(f.click("关闭"));
  EXPECT_FALSE(f.app->history.settings_open);
  // The open flag lives in history and the page index in settings, so closing and reopening leaves
  // the index at 3.
  f.app->history.settings_open = true;
  f.frame();
  EXPECT_EQ(f.app->settings.section, 3u);
  EXPECT_TRUE(f.has_text("历史上限"));
}

TEST(SettingsWindow, EveryControlStaysInsideThePageAtEveryWindowSize) {
  Config c;
  ModelConfig ds = default_model_config();
  ds.name = "DeepSeek";
  apply_preset(ds, PROVIDER_PRESETS[0]);
  ds.query_balance = true;
  ModelConfig other = default_model_config();
  other.protocol = ApiProtocol::Anthropic;
  c.models = {ds, other};
  c.claude_model = other.name;
  c.opencode_model = "已删除的配置";
  // Without {content} the page adds its warning about the placeholder, one more item to fit. The
  // missing OpenCode configuration above likewise brings out its error status.
  c.search_url = "https://example.com/find?q=";
  // The main window in points: 612 × 780 at 100 % and 150 %, and the narrowest window
  // (540 × 560) at 100 % and 150 %.
  const ImVec2 sizes[] = {{612, 780}, {408, 520}, {540, 560}, {360, 373}};
  for (const ImVec2 size : sizes) {
    SettingsFixture f(c, size);
    f.app->model_lists[0] = std::vector<std::string>{"deepseek-v4-pro", "deepseek-v4-flash"};
    // Sixty letters without a space offer no word break, a hard case for the width. Model lists
    // and test results are looked up by position, balances by name, which is why the first
    // configuration is given one.
    f.app->config_test_results[0] = {true, std::string(60, 'e')};
    f.app->balances["DeepSeek"] = BalanceEntry{Balance{110, "CNY"}, MonoClock::now()};
    for (size_t page = 0; page < SETTINGS_SECTION_LABELS.size(); ++page) {
      SCOPED_TRACE(testing::Message() << size.x << " x " << size.y << ", page " << page);
      f.page(static_cast<SettingsSection>(page));
      // A second frame lets the layout settle after the change of page.
      f.frame();
      ImGuiWindow* host = f.page_host();
      ASSERT_TRUE(host);
      const float left = host->InnerRect.Min.x, right = host->InnerRect.Max.x;
      size_t controls = 0;
      for (const PaintOp* op : f.gui.record().of_kind(OpKind::Hit)) {
        // The page list at the left, the title bar above.
        if (op->rect.min.x < left || op->rect.min.y < host->InnerRect.Min.y) continue;
        ++controls;
        // Half a point is allowed for rounding.
        EXPECT_LE(op->rect.max.x, right + 0.5f) << op->text << " " << op->item_id;
      }
      // Guards against a filter that skipped everything, which would let the width check pass
      // without testing a control.
      EXPECT_GE(controls, 2u);
      // A model id's field makes room for its picker on its own line.
      if (page == 0) {
        for (const std::string_view field : {"model-text", "model-vis"}) {
          const PaintOp* text = f.hit(field);
          const PaintOp* pick = f.hit(std::string(field) + "-pick");
          ASSERT_TRUE(text && pick) << field;
          EXPECT_FLOAT_EQ(pick->rect.min.y, text->rect.min.y) << field;
        }
      }
    }
  }
}
