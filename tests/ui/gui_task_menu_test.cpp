/*
 * Checks which tasks the task menu offers for a clipboard item, and how its rows look and answer
 * clicks. The helpers build items and tasks in memory; a GuiHarness then runs the menu as a frame
 * and records what was painted, and the tests search that record by text, icon or hit area. A body
 * lambda that was drawn once is handed back to the harness for a click or hover, so the menu runs
 * again under the pointer. The menu returns a variant whose monostate means that nothing was
 * chosen in that frame.
 */
#include "ui/widgets/task_menu.h"

#include <gtest/gtest.h>

#include "support/gui_harness.h"

using namespace vorrel;

namespace {

ClipItem entry(ItemKind kind, std::string content) {
  ClipItem it;
  it.id = 1;
  it.kind = kind;
  it.content = std::move(content);
  return it;
}

AiTask task(std::string name, TaskKind kind, bool enabled = true) {
  AiTask t;
  t.name = std::move(name);
  t.kind = kind;
  t.enabled = enabled;
  return t;
}

// Walks the record in paint order, so the result gives the order of the rows on screen and not
// that of `tasks`. A text counts only when it equals the whole label, such as "翻译 [文本]"; a
// shortened one is missed. Names must differ within a kind, or one painted row would be counted
// for both tasks.
std::vector<std::string> shown_names(const test::GuiHarness& gui, const std::vector<AiTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& op : gui.record().ops)
    if (op.kind == OpKind::Text)
      for (const auto& t : tasks)
        if (op.text == t.name + " [" + std::string(task_kind_label(t.kind)) + "]") out.push_back(t.name);
  return out;
}

}  // namespace

TEST(TaskMenu, KindsAcceptTheirEntries) {
  struct Case {
    ItemKind kind;
    std::string content;
    bool text, image, pdf, file;
  };
  // The entry's kind decides before its content does: "a.png" copied as text suits only a text
  // task. For files the paths are split by line and one match is enough, so a list with a PDF and
  // a PNG suits the image, PDF and file tasks alike. Extensions match in either case, and a file
  // task takes even an empty list.
  const Case cases[] = {
      {ItemKind::Text, "hello", true, false, false, false},
      {ItemKind::Text, "a.png", true, false, false, false},
      {ItemKind::Image, "", false, true, false, false},
      {ItemKind::Files, "/d/a.PDF\n/d/b.txt", false, false, true, true},
      {ItemKind::Files, "/d/a.PDF\r\n/d/c.png", false, true, true, true},
      {ItemKind::Files, "/d/b.txt", false, false, false, true},
      {ItemKind::Files, "  /d/c.JPG  ", false, true, false, true},  // the image check trims
      {ItemKind::Files, "/d/a.pdf ", false, false, false, true},    // the PDF check does not
      {ItemKind::Files, "", false, false, false, true},
  };
  for (const auto& c : cases) {
    ClipItem e = entry(c.kind, c.content);
    EXPECT_EQ(task_applies_to(task("t", TaskKind::Text), e), c.text) << c.content;
    EXPECT_EQ(task_applies_to(task("i", TaskKind::Image), e), c.image) << c.content;
    EXPECT_EQ(task_applies_to(task("p", TaskKind::Pdf), e), c.pdf) << c.content;
    EXPECT_EQ(task_applies_to(task("f", TaskKind::File), e), c.file) << c.content;
  }
}

TEST(TaskMenu, LabelsIconsAndColours) {
  EXPECT_EQ(task_kind_label(TaskKind::Text), "文本");
  EXPECT_EQ(task_kind_label(TaskKind::Image), "图片");
  EXPECT_EQ(task_kind_label(TaskKind::Pdf), "PDF 文件");
  EXPECT_EQ(task_kind_label(TaskKind::File), "任意文件");
  EXPECT_EQ(executor_icon(Executor::Claude), Icon::ClaudeCode);
  EXPECT_EQ(executor_icon(Executor::OpenCode), Icon::OpenCode);
  EXPECT_EQ(executor_icon(Executor::Api), Icon::Agent);
  EXPECT_EQ(task_color(TaskColor::Red, true), rgb(224, 108, 117));
  EXPECT_EQ(task_color(TaskColor::Red, false), rgb(201, 58, 58));
  EXPECT_EQ(task_color(TaskColor::Blue, false), rgb(43, 108, 212));
  // No colour yields nullopt instead of a default, which leaves the row to use the theme's text
  // colour.
  EXPECT_EQ(task_color(TaskColor::None, true), std::nullopt);
}

TEST(TaskMenu, ListsEnabledApplicableTasksInListOrderAtOneWidth) {
  // Two of the five must drop out: one for its kind, one because it is disabled though its kind
  // fits.
  std::vector<AiTask> tasks{
      task("总结", TaskKind::Text), task("看图", TaskKind::Image), task("停用的", TaskKind::Text, false),
      task("A task with a rather long name indeed", TaskKind::Text), task("翻译", TaskKind::Text)};
  test::GuiHarness gui;
  std::optional<ClipItem> target = entry(ItemKind::Text, "hi");
  gui.frame([&] { task_menu(tasks, target, true); });
  EXPECT_EQ(shown_names(gui, tasks),
            (std::vector<std::string>{"总结", "A task with a rather long name indeed", "翻译"}));
  auto rows = gui.record().of_kind(OpKind::Hit);
  ASSERT_EQ(rows.size(), 4u);  // three tasks and the new-task row
  for (const auto* r : rows) EXPECT_FLOAT_EQ(r->rect.width(), rows[0]->rect.width());
  // The longest label sets the width of the whole menu: its text plus 44. The shorter rows, the
  // new-task row included, are stretched to it.
  const float long_width = text_size(TASK_MENU_TEXT, "A task with a rather long name indeed [文本]").x + 44;
  EXPECT_FLOAT_EQ(rows[0]->rect.width(), long_width);
  EXPECT_FLOAT_EQ(rows[0]->rect.height(), 28);
  EXPECT_TRUE(gui.record().has_text("＋ 新任务"));
}

TEST(TaskMenu, EmptyCasesAndClicks) {
  std::vector<AiTask> tasks{task("看图", TaskKind::Image)};
  test::GuiHarness gui;
  std::optional<ClipItem> text = entry(ItemKind::Text, "hi");
  TaskMenuChoice choice;
  // The last argument asks for the new-task row. Without it the menu explains why it is empty,
  // with one message for an item no task suits and another for no item at all.
  gui.frame([&] { task_menu(tasks, text, false); });
  EXPECT_TRUE(gui.record().has_text("（无适用任务）"));
  gui.frame([&] { task_menu(tasks, std::nullopt, false); });
  EXPECT_TRUE(gui.record().has_text("剪贴板为空或内容不支持"));
  EXPECT_TRUE(gui.record().of_kind(OpKind::Hit).empty());
  // The card's menu with nothing applicable: only the new-task row.
  auto body = [&] {
    auto c = task_menu(tasks, text, true);
    // Frames without a click return monostate; storing that too would wipe a choice made in an
    // earlier frame.
    if (!std::holds_alternative<std::monostate>(c)) choice = c;
  };
  gui.frame(body);
  EXPECT_FALSE(gui.record().has_text("（无适用任务）"));
  ASSERT_TRUE(gui.click_hit("new_task", 0, body));
  EXPECT_TRUE(std::holds_alternative<task_menu_choice::NewTask>(choice));
  // `choice` still holds NewTask here, so finding Run below proves that the second click was
  // reported.
  std::optional<ClipItem> image = entry(ItemKind::Image, "");
  auto body2 = [&] {
    auto c = task_menu(tasks, image, true);
    if (!std::holds_alternative<std::monostate>(c)) choice = c;
  };
  gui.frame(body2);
  ASSERT_TRUE(gui.click_hit("看图", 0, body2));
  ASSERT_TRUE(std::holds_alternative<task_menu_choice::Run>(choice));
  EXPECT_EQ(std::get<task_menu_choice::Run>(choice).task.name, "看图");
}

TEST(TaskMenu, RowColoursFollowTheTaskAndTheTheme) {
  // The two tasks have different executors, so each row's icon can be found by itself: red keeps
  // the default one, drawn as Agent, and plain shows ClaudeCode.
  AiTask red = task("红", TaskKind::Text);
  red.color = TaskColor::Red;
  AiTask plain = task("素", TaskKind::Text);
  plain.executor = Executor::Claude;
  for (bool dark : {true, false}) {
    use_theme_colors(dark);
    test::GuiHarness gui;
    Response plain_row;
    auto body = [&] {
      task_menu_row(red, 20, 200, false, true);
      plain_row = task_menu_row(plain, 20, 200, false, true);
    };
    gui.frame(body);
    EXPECT_EQ(gui.record().find_text("红 [文本]")->color, *task_color(TaskColor::Red, dark));
    EXPECT_EQ(gui.record().find_icon(Icon::Agent)->color, *task_color(TaskColor::Red, dark));
    EXPECT_EQ(gui.record().find_text("素 [文本]")->color, theme().text);
    // Needs the frame above, which filled in plain_row's rectangle.
    gui.hover(plain_row.rect.center(), body);
    EXPECT_EQ(gui.record().find_text("素 [文本]")->color, theme().hovered_fg);
    EXPECT_EQ(gui.record().find_icon(Icon::ClaudeCode)->background, theme().hovered_fill);
  }
  // The theme is shared by the tests, so the dark colours are put back after the light pass.
  use_theme_colors(true);
}

TEST(TaskMenu, ALongNameEndsInAnEllipsisInsideTheRow) {
  for (bool rule : {false, true}) {
    AiTask t = task(std::string(60, 'W') + "结尾", TaskKind::Text);
    test::GuiHarness gui;
    Rect row;
    gui.frame([&] { row = task_menu_row(t, 18, 200, rule, false).rect; });
    const auto texts = gui.record().texts_containing("WWW");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0]->text.ends_with("…")) << texts[0]->text;
    float right = texts[0]->rect.max.x;
    // The rule mark follows the name, so it is then the mark that must stay inside the row: the
    // name has to be cut earlier to leave room for it.
    if (rule) right = gui.record().find_icon(Icon::Rule)->rect.max.x;
    EXPECT_LE(right, row.max.x) << "the name runs past the row's edge";
  }
}

TEST(TaskMenu, RuleTaskRowIsTintedAndMarked) {
  AiTask t = task("规则任务", TaskKind::Text);
  test::GuiHarness gui;
  gui.frame([&] { task_menu_row(t, 18, 240, true, false); });
  const auto* name = gui.record().find_text("规则任务");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->color, theme().hyperlink);
  const auto* rule = gui.record().find_icon(Icon::Rule);
  ASSERT_TRUE(rule);
  EXPECT_FLOAT_EQ(rule->rect.min.x, name->rect.max.x + 6);
  // The tint applies its alpha once: the blue at 34/255 composed over the menu's fill.
  EXPECT_EQ(rule->background, rgb(20, 31, 42));
  EXPECT_FLOAT_EQ(gui.record().find_icon(Icon::Agent)->rect.width(), 18);
}
