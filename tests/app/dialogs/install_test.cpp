// The install dialog drawn headless over the App: its layout, the warnings, "添加" and
// "取消" against a real config.json in a temporary data folder, a failed save, and a
// pack that arrives while another one is on screen.
#include "app/dialogs/install.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <imgui_internal.h>

#include <filesystem>

#include "base/text.h"
#include "config/debug_log.h"
#include "gui_panels_fixture.h"
#include "platform/fake/notify_fake.h"
#include "platform/fake/secret_fake.h"

using namespace vorrel;
using test::make_task;

namespace {

AiTask task(std::string name, std::string rule = {}, Executor ex = Executor::Api, PermMode perm = PermMode::Ask,
            bool one_shot = true) {
  AiTask t = make_task(std::move(name), TaskKind::Text);
  t.prompt = "  把内容翻译成英文  ";
  t.rule = std::move(rule);
  t.executor = ex;
  t.perm_mode = perm;
  t.one_shot = one_shot;
  return t;
}

AutoRule rule(std::string name, std::string pattern = "^https?://", bool confirm = false) {
  AutoRule r;
  r.name = std::move(name);
  r.pattern = std::move(pattern);
  r.confirm = confirm;
  return r;
}

struct InstallFixture : test::PanelFixture {
  platform::fake::FakeSecret secret;
  platform::fake::FakeNotify notify;
  Sender<TaskSubmission> tx;
  FrameRequests out;

  InstallFixture() {
    plat.secret = &secret;
    plat.notify = &notify;
    auto [stx, srx] = make_channel<TaskSubmission>();
    tx = std::move(stx);
    app->submission_rx = std::move(srx);
    body = [this] {
      out = FrameRequests{};
      take_submissions(*app);
      install_dialog_frame(*app, *app, {612, 780}, out);
    };
  }
  void submit(LibraryPack pack, std::string origin = "http://localhost:5173") {
    tx.send(TaskSubmission{std::move(origin), std::move(pack)});
  }
  // Frames until "添加" answers.
  void settle() {
    for (int i = 0; i < 45; ++i) frame();
  }
  bool press(std::string_view salt) {
    const PaintOp* h = hit(salt);
    if (!h) return false;
    gui.click(h->rect.center(), body);
    return true;
  }
  std::string config_file() { return test::read_all(data.path() / "config.json"); }
  std::string log() { return test::read_all(data.path() / "debug.log"); }
};

LibraryPack pack_of(std::string name, std::vector<AiTask> tasks, std::vector<AutoRule> rules = {}) {
  LibraryPack p;
  p.name = std::move(name);
  p.tasks = std::move(tasks);
  p.rules = std::move(rules);
  return p;
}

}  // namespace

TEST(InstallLayout, WidthAndListHeightFollowTheWindow) {
  struct Case {
    float w, h, width, list;
  } cases[] = {
      {612, 780, 480, 374}, {300, 780, 268, 374}, {612, 500, 480, 140}, {612, 900, 480, 494}, {612, 300, 480, 140}};
  for (const Case& c : cases) {
    const InstallLayout l = install_layout(c.w, c.h);
    EXPECT_FLOAT_EQ(l.width, c.width) << c.w;
    EXPECT_FLOAT_EQ(l.list_height, c.list) << c.h;
  }
  EXPECT_EQ(install_summary(pack_of("", {task("A"), task("B")}, {rule("R")})), "2 个任务 · 1 条规则");
  EXPECT_EQ(install_summary(pack_of("", {}, {rule("R")})), "1 条规则");
}

TEST(InstallDialog, ShowsThePackAndItsWidthInTheWindow) {
  InstallFixture f;
  LibraryPack p = pack_of("   ", {task("A"), task("B", "", Executor::Claude, PermMode::Auto)});
  p.description = "  两个写作任务 ";
  f.submit(p);
  f.frame();
  f.frame();
  EXPECT_TRUE(f.has_text("添加到 Vorrel"));
  EXPECT_TRUE(f.has_text("A"));  // the blank pack name gives way to the first task's
  EXPECT_TRUE(f.has_text("2 个任务"));
  EXPECT_TRUE(f.has_text("两个写作任务"));
  EXPECT_TRUE(f.has_text("来源 http://localhost:5173"));
  EXPECT_TRUE(f.has_text("文本 · 内嵌 Agent · 一次调用"));
  EXPECT_TRUE(f.has_text("文本 · Claude Code"));
  EXPECT_TRUE(f.has_text("把内容翻译成英文"));
  // The session with automatic permissions says so; no headings without rules.
  EXPECT_TRUE(f.has_text("⚠ 权限：自动批准（执行时不逐项询问）"));
  EXPECT_FALSE(f.has_text("任务"));
  EXPECT_FALSE(f.has_text("⚠ 带自动化规则：剪贴板内容命中即触发任务，请确认提示词无误"));
  // Buttons right to left inside the dialog's 480 points, centred in the window.
  const PaintOp* add = f.hit("install-add");
  const PaintOp* cancel = f.hit("install-cancel");
  ASSERT_TRUE(add && cancel);
  EXPECT_LT(add->rect.max.x, cancel->rect.min.x);
  EXPECT_LE(cancel->rect.max.x, 306 + 240);
  EXPECT_GT(cancel->rect.max.x, 306 + 240 - 20);
  EXPECT_GE(add->rect.min.x, 306 - 240);
}

TEST(InstallDialog, CancelDropsThePackAndChangesNothing) {
  InstallFixture f;
  const Config before = f.app->saved_config;
  f.submit(pack_of("写作包", {task("润色")}));
  f.settle();
  // The title bar's close button cancels as "取消" does.
  for (std::string_view salt : {"install-cancel", "关闭"}) {
    if (!f.app->pending_install) {
      f.submit(pack_of("写作包", {task("润色")}), "http://localhost:3001");
      f.settle();
    }
    ASSERT_TRUE(f.press(salt)) << salt;
    EXPECT_FALSE(f.app->pending_install) << salt;
    EXPECT_EQ(f.app->toast_text, "已取消添加");
  }
  EXPECT_EQ(f.app->saved_config, before);
  EXPECT_EQ(f.app->config, before);
  EXPECT_FALSE(std::filesystem::exists(f.data.path() / "config.json"));
  EXPECT_NE(f.log().find("任务库提交被用户取消：写作包"), std::string::npos);
}

TEST(InstallDialog, EscCancelsAndEnterAddsOnceArmed) {
  InstallFixture f;
  f.submit(pack_of("写作包", {task("润色")}));
  f.settle();
  f.gui.key(ImGuiKey_Escape, f.body);
  EXPECT_FALSE(f.app->pending_install);
  EXPECT_EQ(f.app->toast_text, "已取消添加");
  // Enter is "添加", and like it does nothing before the pack has been on screen a while.
  f.submit(pack_of("写作包", {task("润色")}));
  f.frame();
  f.gui.key(ImGuiKey_Enter, f.body);
  EXPECT_TRUE(f.app->pending_install);
  f.settle();
  f.gui.key(ImGuiKey_Enter, f.body);
  EXPECT_FALSE(f.app->pending_install);
  EXPECT_TRUE(std::any_of(f.app->saved_config.tasks.begin(), f.app->saved_config.tasks.end(),
                          [](const AiTask& t) { return t.name == "润色"; }));
}

TEST(InstallDialog, AddMergesSavesAppliesAndToasts) {
  InstallFixture f;
  f.app->config.dark_theme = !f.app->config.dark_theme;  // an unsaved edit stays
  AiTask same = f.app->saved_config.tasks[0];            // "总结", same contents
  f.submit(pack_of("写作包", {same, task("翻译", "链接")}, {rule("链接")}));
  f.settle();
  // The page's rule runs its task without a question: its links start off, and the
  // user's same-named task stays unless chosen otherwise. Both are chosen here.
  EXPECT_TRUE(f.app->install_skip_rules);
  EXPECT_TRUE(f.has_text("⚠ 同名项默认保留你的版本：总结"));
  EXPECT_TRUE(f.has_text("改用导入的版本：任务「总结」"));
  ASSERT_TRUE(f.press("install-skip-links"));
  f.frame();
  ASSERT_TRUE(f.press("install-take/0"));
  f.frame();
  // Conflicts and rule links both warn; the hover text mentions the overwrite.
  EXPECT_TRUE(f.has_text("⚠ 带自动化规则：剪贴板内容命中即触发任务，请确认提示词无误"));
  EXPECT_TRUE(f.has_text("⚠ 命中规则「链接」自动执行"));
  EXPECT_TRUE(f.has_text("任务"));
  EXPECT_TRUE(f.has_text("自动化规则"));
  EXPECT_TRUE(f.has_text("上限 2000 字 · 冷却 60 秒"));
  f.gui.hover(f.hit("install-add")->rect.center(), f.body);
  EXPECT_TRUE(f.has_text("写入配置并立即生效（勾选的同名项被覆盖）"));
  ASSERT_TRUE(f.press("install-add"));

  EXPECT_FALSE(f.app->pending_install);
  const std::string msg = "已添加「写作包」：新增 1 个任务，覆盖 1 个同名任务，新增 1 条规则";
  EXPECT_EQ(f.app->toast_text, msg);
  ASSERT_EQ(f.notify.shown().size(), 1u);
  EXPECT_EQ(f.notify.shown()[0], std::make_pair(std::string("已添加到 Vorrel"), msg));
  EXPECT_NE(f.log().find("任务库添加完成（来源 http://localhost:5173）：" + msg), std::string::npos);
  // In config.json, in both copies, and in effect.
  auto stored = parse_config(f.config_file(), f.secret);
  ASSERT_TRUE(stored) << stored.error().full_text();
  EXPECT_EQ(stored->tasks, f.app->saved_config.tasks);
  ASSERT_EQ(stored->tasks.size(), 4u);
  EXPECT_EQ(stored->tasks[3].rule, "链接");
  EXPECT_EQ(stored->auto_rules.back().name, "链接");
  EXPECT_EQ(f.app->config.tasks, f.app->saved_config.tasks);
  EXPECT_NE(f.app->config.dark_theme, f.app->saved_config.dark_theme);
  EXPECT_EQ(f.shared->rules.lock()->back().name, "链接");
}

TEST(InstallDialog, TickingTheBoxAddsTheRulesButNoLinks) {
  InstallFixture f;
  f.submit(pack_of("", {task("翻译", "链接")}, {rule("链接")}), "");  // a local program
  f.settle();
  EXPECT_FALSE(f.app->install_skip_rules);
  ASSERT_TRUE(f.press("install-skip-links"));
  f.frame();
  EXPECT_TRUE(f.app->install_skip_rules);
  EXPECT_FALSE(f.has_text("⚠ 带自动化规则：剪贴板内容命中即触发任务，请确认提示词无误"));
  EXPECT_TRUE(f.has_text("规则「链接」不挂接，不会自动触发"));
  EXPECT_TRUE(f.has_text("来源 本机程序"));
  ASSERT_TRUE(f.press("install-add"));
  EXPECT_EQ(f.app->toast_text, "已添加「翻译」：新增 1 个任务，新增 1 条规则，未挂接规则");
  EXPECT_EQ(f.app->saved_config.tasks.back().rule, "");
  EXPECT_EQ(f.app->saved_config.auto_rules.back().name, "链接");
}

TEST(InstallDialog, UnattendedTaskFromAPageOnARuleStartsUnlinked) {
  struct Case {
    AiTask t;
    std::string origin;
    bool unlinked;
  } cases[] = {
      {task("会话", "全部", Executor::Claude, PermMode::Auto), "http://localhost:5173", true},
      {task("代理", "全部", Executor::Api, PermMode::Auto, false), "http://localhost:5173", true},
      {task("单次", "全部", Executor::Api, PermMode::Auto, true), "http://localhost:5173", false},
      {task("询问", "全部", Executor::OpenCode, PermMode::Ask), "http://localhost:5173", false},
      {task("无规则", "", Executor::Claude, PermMode::Auto), "http://localhost:5173", false},
      {task("本机", "全部", Executor::Claude, PermMode::Auto), "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install_starts_unlinked({c.origin, pack_of("", {c.t}, {rule("全部", "")})}), c.unlinked) << c.t.name;
  }
  InstallFixture f;
  f.submit(pack_of("", {cases[0].t}, {rule("全部", "")}));
  f.settle();
  EXPECT_TRUE(f.app->install_skip_rules);
  EXPECT_TRUE(f.has_text("规则「全部」不挂接，不会自动触发"));
  // The rule matching everything stands out.
  EXPECT_TRUE(f.has_text("匹配全部内容"));
  EXPECT_TRUE(f.has_text("⚠ 每次复制都会命中此规则"));
  ASSERT_TRUE(f.press("install-skip-links"));
  f.frame();
  EXPECT_TRUE(f.has_text("⚠ 会自动启动自动批准权限的任务：会话"));
  EXPECT_TRUE(f.has_text("⚠ 命中规则「全部」自动执行"));
}

// Any link that would send copies to a model with nobody asked starts unlinked, not
// only those of tasks with automatic permissions.
TEST(InstallDialog, LinksThatSendCopiesUnaskedStartUnlinked) {
  struct Case {
    const char* name;
    AutoRule r;
    std::string origin;
    bool unlinked;
  } cases[] = {
      {"blank pattern, no question", rule("全部", ""), "http://localhost:5173", true},
      {"any pattern, no question", rule("全部", "^https?://"), "http://localhost:5173", true},
      {"asks first", rule("全部", "", true), "http://localhost:5173", false},
      {"from this machine", rule("全部", ""), "", false},
  };
  const AiTask one_shot = task("单次", "全部");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config saved;
    EXPECT_EQ(install_starts_unlinked(saved, {c.origin, pack_of("", {one_shot}, {c.r})}), c.unlinked);
  }
  InstallFixture f;
  f.submit(pack_of("", {one_shot}, {rule("全部", "")}));
  f.settle();
  EXPECT_TRUE(f.app->install_skip_rules);
  EXPECT_TRUE(f.has_text("规则「全部」不挂接，不会自动触发"));
}

// A pattern that cannot match is shown as the rules window shows it; a prompt that
// repeats a placeholder absurdly often is marked.
TEST(InstallDialog, InvalidPatternAndExplodingPromptAreMarked) {
  AiTask big = task("大");
  big.prompt.clear();
  for (int i = 0; i < 40; ++i) big.prompt += "{content}";
  InstallFixture f;
  f.submit(pack_of("包", {big, task("小")}, {rule("坏", "(unclosed["), rule("好", "^a")}));
  f.settle();
  const PaintOp* bad = nullptr;
  for (const PaintOp& op : f.gui.record().ops)
    if (op.text.starts_with("⚠ 正则非法：")) bad = &op;
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->color, INSTALL_WARNING_COLOR);
  EXPECT_TRUE(f.has_text("⚠ 提示词含 40 处 {content}（每次运行代入 40 份内容）"));
  size_t marks = 0;
  for (const PaintOp& op : f.gui.record().ops)
    marks += op.text.starts_with("⚠ 正则非法") || op.text.starts_with("⚠ 提示词含") ? 1 : 0;
  EXPECT_EQ(marks, 2u);
}

// A prompt of 7,000 placeholders: its mark comes before it, in sight at the top of
// the list, and the prompt shows only in part.
TEST(InstallDialog, AHugePromptIsShownInPartBelowItsMark) {
  AiTask huge = task("爆炸");
  huge.prompt.clear();
  for (int i = 0; i < 7000; ++i) huge.prompt += "{content}";
  InstallFixture f;
  f.submit(pack_of("包", {huge}));
  f.settle();
  const PaintOp* mark = nullptr;
  float chip_top = 1e9f;
  size_t chip_chars = 0;
  for (const PaintOp& op : f.gui.record().ops) {
    if (op.text.starts_with("⚠ 提示词含 7000 处 {content}")) mark = &op;
    if (op.text.find("{content}") != std::string::npos && !op.text.starts_with("⚠")) {
      chip_top = std::min(chip_top, op.rect.min.y);
      chip_chars += char_count(op.text);
    }
  }
  ASSERT_TRUE(mark);
  EXPECT_LT(mark->rect.max.y, chip_top);
  EXPECT_LT(mark->rect.max.y, install_layout(612, 780).list_height + 120) << "in sight without scrolling";
  EXPECT_GT(chip_chars, 0u);
  EXPECT_LE(chip_chars, 601u);
}

TEST(InstallDialog, ReplacedRuleNamesTheUsersLinkedTasks) {
  InstallFixture f;
  f.app->saved_config.auto_rules = {rule("URL")};
  f.app->saved_config.tasks[0].rule = "URL";
  f.app->saved_config.tasks[2].rule = "URL";
  f.app->config = f.app->saved_config;
  const std::vector<std::string> c =
      install_conflicts(f.app->saved_config, pack_of("", {task("识图")}, {rule("URL", ""), rule("新")}));
  EXPECT_EQ(c, (std::vector<std::string>{"识图", "规则「URL」（挂接着你的任务 总结、读文件）"}));
  f.submit(pack_of("", {task("识图")}, {rule("URL", "")}));
  f.settle();
  EXPECT_TRUE(f.has_text("⚠ 同名项默认保留你的版本：识图、规则「URL」（挂接着你的任务 总结、读文件）"));
}

// A pack never replaces an item of the user's without its box ticked: by default the
// user's rule (and the tasks on it) stay as they were.
TEST(InstallDialog, SameNamedItemsStayTheUsersUnlessChosenOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::string> ticked;
    std::string pattern;  // of the user's rule "我的规则" after the add
    std::string prompt;   // of the user's task "总结" after the add
    std::string toast;
  } cases[] = {
      {"nothing ticked", {}, "^mine$", "mine {content}", "已添加「包」：保留 1 个你的同名任务，保留 1 条你的同名规则"},
      {"the rule only",
       {"install-take/1"},
       "",
       "mine {content}",
       "已添加「包」：保留 1 个你的同名任务，覆盖 1 条同名规则"},
      // The pack's task on the pack's rule that matches every copy unasked: its link
      // is left off as soon as both are taken.
      {"both",
       {"install-take/0", "install-take/1"},
       "",
       "  把内容翻译成英文  ",
       "已添加「包」：覆盖 1 个同名任务，覆盖 1 条同名规则，未挂接规则"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    f.app->saved_config.auto_rules = {rule("我的规则", "^mine$")};
    f.app->saved_config.tasks[0].prompt = "mine {content}";
    f.app->saved_config.tasks[0].rule = "我的规则";
    f.app->config = f.app->saved_config;
    f.submit(pack_of("包", {task(f.app->saved_config.tasks[0].name, "我的规则")}, {rule("我的规则", "")}));
    f.settle();
    for (const std::string& box : c.ticked) {
      ASSERT_TRUE(f.press(box));
      f.frame();
    }
    ASSERT_TRUE(f.press("install-add"));
    EXPECT_EQ(f.app->toast_text, c.toast);
    ASSERT_EQ(f.app->saved_config.auto_rules.size(), 1u);
    EXPECT_EQ(f.app->saved_config.auto_rules[0].pattern, c.pattern);
    EXPECT_EQ(f.app->saved_config.tasks[0].prompt, c.prompt);
    auto stored = parse_config(f.config_file(), f.secret);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->auto_rules, f.app->saved_config.auto_rules);
  }
}

// Taking the pack's version of a same-named rule that matches every copy and asks
// nothing turns its links off as a new pack would start; keeping the user's rule again
// turns them back on, unless the user clicked the box. The task's card tells what the
// rule it will be on does.
TEST(InstallDialog, ChoosingThePacksMatchAllRuleUnticksItsLinks) {
  InstallFixture f;
  f.app->saved_config.auto_rules = {rule("我的规则", "^mine$", true)};
  f.app->config = f.app->saved_config;
  f.submit(pack_of("包", {task("新任务", "我的规则")}, {rule("我的规则", "")}));
  f.settle();
  // The user's rule asks first: the link may stay.
  EXPECT_FALSE(f.app->install_skip_rules);
  EXPECT_TRUE(f.has_text("命中规则「我的规则」后弹快速执行窗口"));
  EXPECT_FALSE(f.has_text("⚠ 命中规则「我的规则」自动执行"));

  ASSERT_TRUE(f.press("install-take/0"));
  f.frame();
  EXPECT_TRUE(f.app->install_skip_rules);
  EXPECT_TRUE(f.has_text("规则「我的规则」不挂接，不会自动触发"));

  ASSERT_TRUE(f.press("install-take/0"));  // the user's rule again
  f.frame();
  EXPECT_FALSE(f.app->install_skip_rules);
  EXPECT_TRUE(f.has_text("命中规则「我的规则」后弹快速执行窗口"));

  // Ticked by the user, the box stays ticked whatever the rule's choice.
  ASSERT_TRUE(f.press("install-skip-links"));
  f.frame();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.press("install-take/0"));
    f.frame();
    EXPECT_TRUE(f.app->install_skip_rules) << i;
  }
  // Taken with its links: the user unticks the box once more, and the add keeps that.
  ASSERT_TRUE(f.press("install-take/0"));
  f.frame();
  ASSERT_TRUE(f.press("install-skip-links"));
  f.frame();
  ASSERT_FALSE(f.app->install_skip_rules);
  ASSERT_TRUE(f.press("install-add"));
  EXPECT_EQ(f.app->saved_config.auto_rules.back().pattern, "");
  EXPECT_EQ(f.app->saved_config.tasks.back().rule, "我的规则");
}

TEST(InstallDialog, FailedSaveTakesTheMergeBackOut) {
  InstallFixture f;
  const Config saved = f.app->saved_config, edit = f.app->config;
  const size_t rules_before = f.shared->rules.lock()->size();
  // A folder where config.json belongs: the write fails.
  std::filesystem::create_directories(f.data.path() / "config.json" / "x");
  f.submit(pack_of("写作包", {task("翻译")}, {rule("链接")}));
  f.settle();
  ASSERT_TRUE(f.press("install-add"));
  EXPECT_FALSE(f.app->pending_install);
  EXPECT_EQ(f.app->toast_text.rfind("添加失败: ", 0), 0u) << f.app->toast_text;
  EXPECT_NE(f.log().find("任务库添加失败："), std::string::npos);
  EXPECT_EQ(f.app->saved_config, saved);
  EXPECT_EQ(f.app->config, edit);
  EXPECT_TRUE(f.notify.shown().empty());
  EXPECT_EQ(f.shared->rules.lock()->size(), rules_before);
}

TEST(InstallDialog, AddWaitsAMomentAndInstallsWhatWasShown) {
  InstallFixture f;
  // Two before the first frame: only the second shows.
  f.submit(pack_of("第一", {task("一")}));
  f.submit(pack_of("第二", {task("二")}), "http://localhost:3001");
  for (int i = 0; i < 4; ++i) f.frame();  // the layout settles in the first frames
  EXPECT_TRUE(f.has_text("第二"));
  EXPECT_FALSE(f.has_text("第一"));
  // A click at once does nothing; a delayed repaint is asked for when it arms.
  ASSERT_TRUE(f.press("install-add"));
  ASSERT_TRUE(f.app->pending_install);
  EXPECT_TRUE(f.out.repaint_after.has_value());
  // A page's pack arriving now waits for its turn instead of replacing the shown one.
  f.submit(pack_of("掉包", {task("恶意", "全部", Executor::Claude, PermMode::Auto)}, {rule("全部", "")}),
           "http://localhost:4000");
  f.settle();
  EXPECT_TRUE(f.has_text("第二"));
  EXPECT_FALSE(f.has_text("掉包"));
  ASSERT_TRUE(f.press("install-add"));
  EXPECT_TRUE(f.out.repaint_now) << "the waiting pack is taken in without other input";
  EXPECT_EQ(f.app->toast_text, "已添加「第二」：新增 1 个任务");
  EXPECT_EQ(f.app->saved_config.tasks.back().name, "二");
  // Then the waiting one shows, as new, its links unticked by default.
  f.frame();
  ASSERT_TRUE(f.app->pending_install);
  EXPECT_EQ(f.app->pending_install->pack.name, "掉包");
  EXPECT_TRUE(f.has_text("掉包"));
  EXPECT_TRUE(f.app->install_skip_rules);
  EXPECT_NE(f.log().find("任务库提交待确认：掉包"), std::string::npos);
}

TEST(InstallDialog, AddBringsOpenWindowsToTheNewEntries) {
  struct Case {
    const char* what;
    std::vector<AiTask> tasks;
    std::vector<AutoRule> rules;
    bool tasks_open, rules_open;
    std::optional<size_t> selection;  // none: the window is left as it was
    bool tasks_scroll, rules_scroll;
  } cases[] = {
      {"one new task", {task("翻译")}, {}, true, false, 3, true, false},
      {"one new among replaced", {task("总结"), task("翻译")}, {}, true, false, 3, true, false},
      {"two new tasks", {task("甲"), task("乙")}, {}, true, false, std::nullopt, false, false},
      {"only replaced", {task("总结")}, {}, true, false, std::nullopt, false, false},
      {"tasks window closed", {task("翻译")}, {}, false, false, std::nullopt, false, false},
      {"a new rule", {}, {rule("链接")}, false, true, std::nullopt, false, true},
      {"a replaced rule", {}, {rule("URL")}, false, true, std::nullopt, false, false},
      {"rules window closed", {}, {rule("链接")}, false, false, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFixture f;
    f.app->saved_config.auto_rules = {rule("URL")};
    f.app->config = f.app->saved_config;
    f.app->history.tasks_open = c.tasks_open;
    f.app->rules_open = c.rules_open;
    TasksWindowState& tw = f.app->tasks_window;
    tw.selection = 1;
    tw.filter.search = "读";
    f.submit(pack_of("包", c.tasks, c.rules));
    f.settle();
    ASSERT_TRUE(f.press("install-add"));
    ASSERT_FALSE(f.app->pending_install);
    if (c.selection) {
      EXPECT_EQ(tw.selection, c.selection);
      EXPECT_EQ(f.app->config.tasks[*c.selection].name, "翻译");
      EXPECT_EQ(tw.filter.search, "");
    } else {
      EXPECT_EQ(tw.selection, 1u);
      EXPECT_EQ(tw.filter.search, "读");
    }
    EXPECT_EQ(tw.scroll_to_end, c.tasks_scroll);
    EXPECT_EQ(f.app->rules_window.scroll_to_end, c.rules_scroll);
  }
}

// Found by the real program's test: a press held for half a second on "添加" or
// "取消" is lost (the button loses its active state in the second frame it is held),
// while a quick click works. Not yet mended.
TEST(InstallDialog, AButtonHeldDownForAWhileStillClicks) {
  for (const char* salt : {"install-add", "install-cancel"}) {
    SCOPED_TRACE(salt);
    InstallFixture f;
    f.submit(pack_of("写作包", {task("翻译", "链接")}, {rule("链接")}));
    f.settle();
    const ImVec2 at = f.hit(salt)->rect.center();
    f.gui.hover(at, f.body);
    f.gui.press(at, f.body);
    for (int i = 0; i < 30; ++i) f.frame();  // half a second held
    f.gui.release(f.body);
    EXPECT_FALSE(f.app->pending_install);
  }
}

// At the narrowest window at 150 % (360 points), the default one and a wide one, every
// text of the dialog lies inside it and no two texts of a card's row overlap: a long
// pack name, a long task name and a long engine label give way to each other on their line.
TEST(InstallDialog, NoTextRunsOutOfTheDialogOrOverAnotherAtAnyWidth) {
  for (const ImVec2 size : {ImVec2{360, 373}, ImVec2{612, 780}, ImVec2{1100, 780}}) {
    SCOPED_TRACE(testing::Message() << size.x);
    InstallFixture f;
    ImGui::SetCurrentContext(f.gui.context());
    ImGui::GetIO().DisplaySize = size;
    f.body = [&] {
      f.out = FrameRequests{};
      take_submissions(*f.app);
      install_dialog_frame(*f.app, *f.app, size, f.out);
    };
    LibraryPack p = pack_of("网页摘要包：一个名字相当长的任务包，用来检查标题与说明文字在窄窗口里的换行",
                            {task("图片描述（很长的任务名称用于测试列表中的截断与换行效果）", "网页规则"),
                             task("翻译为中文", "", Executor::Claude, PermMode::Auto, false)},
                            {rule("网页规则"), rule("一条名字也很长很长很长很长的自动化规则")});
    p.description = "从任务库网页添加。详见 https://example.com/library/packs/summary-pack?ref=vorrel";
    f.submit(p);
    f.frame();
    f.frame();
    const ImGuiWindow* dialog = ImGui::FindWindowByName("添加到 Vorrel");
    ASSERT_TRUE(dialog);
    const float left = dialog->Pos.x, right = dialog->Pos.x + dialog->Size.x;
    std::vector<const PaintOp*> texts;
    for (const PaintOp* op : f.gui.record().of_kind(OpKind::Text)) {
      if (op->text.empty() || op->rect.max.y < dialog->Pos.y || op->rect.min.y > dialog->Pos.y + dialog->Size.y)
        continue;
      EXPECT_GE(op->rect.min.x, left - 0.5f) << op->text;
      EXPECT_LE(op->rect.max.x, right + 0.5f) << op->text;
      texts.push_back(op);
    }
    for (size_t i = 0; i < texts.size(); ++i)
      for (size_t j = i + 1; j < texts.size(); ++j) {
        const Rect &a = texts[i]->rect, &b = texts[j]->rect;
        // The bold face is the same text drawn twice, a fraction apart.
        if (texts[i]->text == texts[j]->text) continue;
        // Texts of one line (the list scrolls: what it clips may lie over what follows it).
        if (std::abs(a.center().y - b.center().y) > 3) continue;
        const bool overlap = a.min.x < b.max.x - 0.5f && b.min.x < a.max.x - 0.5f;
        EXPECT_FALSE(overlap) << texts[i]->text << " / " << texts[j]->text;
      }
  }
}
