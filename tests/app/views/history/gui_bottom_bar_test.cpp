#include "app/views/history/bottom_bar.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "gui_history_fixture.h"

using namespace vorrel;
using test::HistoryFixture;

namespace {

struct BarFixture : HistoryFixture {
  BarFixture() {
    body = [this] {
      ImGui::SetCursorScreenPos({0, 730});
      ImGui::BeginChild("bottombar", {612, BOTTOM_BAR_HEIGHT});
      bottom_panel(view, *svc);
      ImGui::EndChild();
    };
  }
  Rect field() {
    frame();
    return gui.record().find_hit("search", 0)->rect;
  }
  void type(const std::string& s) {
    const ImVec2 at = field().center();
    gui.click(at, body);
    gui.type(s, body);
  }
  const PaintOp* counter() {
    for (const auto* t : gui.record().of_kind(OpKind::Text))
      if (t->text.find(" 条") != std::string::npos) return t;
    return nullptr;
  }
};

}  // namespace

TEST(BottomBar, SearchFiltersAsTypedAndTheCounterFollows) {
  BarFixture f;
  for (int i = 0; i < 12; ++i) f.add(ItemKind::Text, (i < 3 ? "abc " : "xyz ") + std::to_string(i), 1000 + i);
  f.reload();
  f.frame();
  ASSERT_TRUE(f.counter());
  EXPECT_EQ(f.counter()->text, "12 条");
  f.type("abc");
  EXPECT_EQ(f.view.search_text, "abc");
  EXPECT_TRUE(f.view.search_focused);
  EXPECT_EQ(f.view.size(), 3u);
  f.frame();
  EXPECT_EQ(f.counter()->text, "3 / 12 条");
  // The counter is right-aligned 2 points inside its 72-point place.
  const Rect fr = f.field();
  EXPECT_NEAR(f.counter()->rect.max.x, fr.max.x + 2 + 72 - 2, 0.5);
  // The clear button empties the field and reloads.
  ASSERT_TRUE(f.gui.click_hit("search-clear", 0, f.body));
  EXPECT_EQ(f.view.search_text, "");
  EXPECT_EQ(f.view.size(), 12u);
  f.frame();
  EXPECT_EQ(f.counter()->text, "12 条");
  f.type("   ");
  f.frame();
  EXPECT_EQ(f.counter()->text, "12 条");  // blank search counts as none
}

TEST(BottomBar, EmptyHistoryShowsNoCounter) {
  BarFixture f;
  f.reload();
  f.frame();
  EXPECT_FALSE(f.counter());
}

TEST(BottomBar, LayoutOfFieldAndButtons) {
  EXPECT_FLOAT_EQ(bottom_bar_layout(34, 540).buttons_left, 540 - 174);
  EXPECT_FLOAT_EQ(bottom_bar_layout(34, 540).field_width, 540 - 174 - 34 - 72 - 4);
  EXPECT_FLOAT_EQ(bottom_bar_layout(34, 150).buttons_left, 34 + 80);
  EXPECT_FLOAT_EQ(bottom_bar_layout(34, 150).field_width, 4);
  BarFixture f;
  f.frame();
  const PaintOp* settings = f.gui.record().find_hit("设置");
  ASSERT_TRUE(settings);
  EXPECT_FLOAT_EQ(settings->rect.min.x, 612 - 174);
  EXPECT_FLOAT_EQ(settings->rect.width(), 42);
  EXPECT_FLOAT_EQ(settings->rect.height(), 50);
  EXPECT_FLOAT_EQ(f.gui.record().find_hit("切换为浅色")->rect.min.x, 612 - 174 + 2 * 44);
}

TEST(BottomBar, SettingsAndTaskWindowsNeverOpenTogether) {
  BarFixture f;
  f.config.max_items = 77;  // an unsaved edit
  f.frame();
  ASSERT_TRUE(f.gui.click_hit("设置", 0, f.body));
  EXPECT_TRUE(f.view.settings_open);
  EXPECT_EQ(f.config.max_items, f.saved.max_items);  // discarded
  f.config.max_items = 78;
  f.view.selected_task_name = "x";
  ASSERT_TRUE(f.gui.click_hit("AI 任务管理", 0, f.body));
  EXPECT_TRUE(f.view.tasks_open);
  EXPECT_FALSE(f.view.settings_open);
  EXPECT_FALSE(f.view.selected_task_name);
  EXPECT_EQ(f.config.max_items, f.saved.max_items);
  ASSERT_TRUE(f.gui.click_hit("AI 任务管理", 0, f.body));
  EXPECT_FALSE(f.view.tasks_open);
}

TEST(BottomBar, ThemeAndMonitoringButtonsSwitchAndSave) {
  BarFixture f;
  bool applied = true;
  f.svc->apply_theme = [&](bool dark) { applied = dark; };
  f.frame();
  ASSERT_TRUE(f.gui.click_hit("切换为浅色", 0, f.body));
  EXPECT_FALSE(f.saved.dark_theme);
  EXPECT_FALSE(f.config.dark_theme);
  EXPECT_FALSE(applied);
  EXPECT_FALSE(theme().dark);
  EXPECT_FALSE(load_config(f.secret).dark_theme);  // saved to config.json
  f.frame();
  EXPECT_TRUE(f.gui.record().find_hit("切换为暗色"));
  f.frame();
  EXPECT_TRUE(f.gui.record().find_icon(Icon::Eye));
  ASSERT_TRUE(f.gui.click_hit("剪贴板监听中（点击暂停）", 0, f.body));
  EXPECT_FALSE(f.shared->monitoring);
  EXPECT_FALSE(f.saved.monitor_enabled);
  EXPECT_EQ(f.toasts.back(), "已暂停剪贴板监听");
  f.frame();
  EXPECT_TRUE(f.gui.record().find_icon(Icon::EyeOff));
  EXPECT_TRUE(f.gui.record().find_hit("监听已暂停（点击恢复）"));
  use_theme_colors(true);
}
