// Hotkeys and the navigation hook against a real X server: xdotool types into our key
// recorder, which holds the focus and shows what reached it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/threads/hotkeys.h"
#include "app/threads/kb_nav.h"
#include "platform/support/x11_clients.h"
#include "platform/support/x11_probe.h"
#include "platform/x11/hotkeys_x11.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/keyhook_x11.h"
#include "support/temp_dir.h"

namespace vorrel::platform::x11 {
namespace {

using test::KeyRecorder;
using test::wait_until;
using test::xdotool;
using namespace std::chrono_literals;

struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

// A registrar's loop on its own thread, collecting the events.
class HotkeyLoop {
 public:
  explicit HotkeyLoop(X11Hotkeys& hk) : hk_(hk) {
    thread_ = std::thread([this] {
      (void)hk_.run_event_loop([this](HotkeyEvent e) {
        std::lock_guard lk(mu_);
        events_.push_back(e);
      });
    });
  }
  ~HotkeyLoop() {
    hk_.stop();
    thread_.join();
  }
  std::vector<std::pair<uint32_t, bool>> events() {
    std::lock_guard lk(mu_);
    std::vector<std::pair<uint32_t, bool>> out;
    for (auto e : events_) out.emplace_back(e.id, e.pressed);
    return out;
  }
  bool wait_events(size_t n) {
    return wait_until([&] { return events().size() >= n; });
  }

 private:
  X11Hotkeys& hk_;
  std::mutex mu_;
  std::vector<HotkeyEvent> events_;
  std::thread thread_;
};

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run under scripts/with-xvfb)";
    ASSERT_TRUE(rec.ready());
  }
  void TearDown() override { xdotool({"keyup", "shift", "ctrl", "alt"}); }
  test::TempDataDir data;
  KeyRecorder rec;
};

TEST_F(X11HotkeysTest, AHotkeyIsReportedPressedAndReleasedAndTakenFromTheFocusedWindow) {
  auto hk = make_x11_hotkeys();
  ASSERT_TRUE(hk) << hk.error().full_text();
  ASSERT_TRUE((*hk)->register_hotkey(HOTKEY_SHOW, MOD_CTRL | MOD_SHIFT, 'V'));
  HotkeyLoop loop(**hk);
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
  ASSERT_TRUE(loop.wait_events(2));
  // With CapsLock on the combination still counts.
  ASSERT_TRUE(xdotool({"key", "Caps_Lock", "ctrl+shift+v", "Caps_Lock"}));
  ASSERT_TRUE(loop.wait_events(4));
  ASSERT_TRUE(xdotool({"key", "v", "ctrl+v"}));
  ASSERT_TRUE(wait_until([&] { return count(rec.lines(), "press v 4") == 1; })) << testing::PrintToString(rec.lines());
  EXPECT_EQ(loop.events(), (std::vector<std::pair<uint32_t, bool>>{
                               {HOTKEY_SHOW, true}, {HOTKEY_SHOW, false}, {HOTKEY_SHOW, true}, {HOTKEY_SHOW, false}}));
  auto lines = rec.lines();
  // Only the plain v and Ctrl+V reached the window: the two hotkey presses did not.
  EXPECT_EQ(count(lines, "press v 0") + count(lines, "press v 4"), 2u);
  EXPECT_EQ(count(lines, "press v 5") + count(lines, "press v 7"), 0u);
}

TEST_F(X11HotkeysTest, ACombinationAnotherClientHoldsFailsAndTheOthersWork) {
  auto other = make_x11_hotkeys();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->register_hotkey(9, MOD_CTRL | MOD_SHIFT, 'Z'));
  auto ours = make_x11_hotkeys();
  ASSERT_TRUE(ours);
  register_hotkeys(**ours);
  std::string log = test::read_all(data.path() / "debug.log");
  EXPECT_NE(log.find("] hotkey registered: Ctrl+Shift+V\n"), std::string::npos);
  EXPECT_NE(log.find("] hotkey register FAILED: 热键已被其他程序占用: Ctrl+Shift+Z\n"), std::string::npos);
  EXPECT_NE(log.find("] hotkey registered: Ctrl+Shift+C\n"), std::string::npos);

  auto other_loop = std::make_unique<HotkeyLoop>(**other);
  HotkeyLoop our_loop(**ours);
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+z", "ctrl+shift+c"}));
  ASSERT_TRUE(our_loop.wait_events(2));
  ASSERT_TRUE(other_loop->wait_events(2));
  EXPECT_EQ(our_loop.events(), (std::vector<std::pair<uint32_t, bool>>{{HOTKEY_QUICK, true}, {HOTKEY_QUICK, false}}));
  EXPECT_EQ(other_loop->events(), (std::vector<std::pair<uint32_t, bool>>{{9, true}, {9, false}}));
  // The failed registration left no partial grab: without the other client the key
  // reaches the focused window.
  other_loop.reset();
  other->reset();
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+z"}));
  EXPECT_TRUE(wait_until([&] { return has_prefix(rec.lines(), "press z "); }));
}

class X11NavigationTest : public X11HotkeysTest {
 protected:
  void SetUp() override {
    X11HotkeysTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = open_db(data.path() / "history.db");
    ASSERT_TRUE(db);
    shared = std::make_unique<SharedState>(Config{}, std::move(*db));
    shared->visible = true;
    shared->nav_target_window = rec.window();
    // No window manager here: the recorder, which holds the focus, is the application in front.
    front = rec.window();
    desktop.foreground = [this] { return front.load(); };
    desktop.main_window = [] { return uint64_t{0x7ffff01}; };
    desktop.main_rect = [] { return std::optional<Rect>(Rect{1400, 100, 1900, 900}); };
    auto in = make_x11_input();
    ASSERT_TRUE(in) << in.error().full_text();
    input = std::move(*in);
    thread = std::thread([this] { kb_nav_hook_thread(hook, *shared, gui, desktop); });
  }
  void TearDown() override {
    if (thread.joinable()) {
      hook.stop();
      thread.join();
    }
    X11HotkeysTest::TearDown();
  }
  void start_navigation() {
    shared->nav_active = true;
    hook.wake();
    ASSERT_TRUE(wait_until([&] { return hook.grabbing(); }));
  }
  std::vector<NavKey> taken() {
    return shared->nav_keys.with([](std::vector<NavKey>& k) { return std::exchange(k, {}); });
  }
  // Types `keys` and then a plain "x" as an end mark, and waits for the mark.
  std::vector<std::string> type(std::vector<std::string> keys) {
    size_t marks = count(rec.lines(), "press x 0");
    keys.insert(keys.begin(), "key");
    keys.push_back("x");
    EXPECT_TRUE(xdotool(keys));
    EXPECT_TRUE(wait_until([&] { return count(rec.lines(), "press x 0") > marks; }));
    return rec.lines();
  }
  std::unique_ptr<SharedState> shared;
  CountingGui gui;
  std::atomic<uint64_t> front{0};  // the application in front
  KbNavDesktop desktop;
  X11KeyHook hook;
  std::unique_ptr<X11Input> input;
  std::thread thread;
};

TEST_F(X11NavigationTest, ExactlyTheNavigationKeysAreSwallowedWhileNavigationIsInForce) {
  // Not in force: nothing grabbed, Down reaches the window.
  EXPECT_FALSE(hook.grabbing());
  auto lines = type({"Down"});
  EXPECT_EQ(count(lines, "press Down 0"), 1u);

  start_navigation();
  lines = type({"Down", "a", "ctrl+5", "5", "shift+Up", "Return", "Escape"});
  EXPECT_EQ(count(lines, "press Down 0"), 1u) << "the swallowed Down arrived";
  EXPECT_EQ(count(lines, "press a 0"), 1u);
  EXPECT_EQ(count(lines, "press Control_L 0"), 1u);  // Ctrl itself reaches the application
  EXPECT_EQ(count(lines, "press 5 4"), 0u);
  EXPECT_EQ(count(lines, "press 5 0"), 1u);  // a digit without Ctrl is typing
  EXPECT_FALSE(has_prefix(lines, "press Up "));
  EXPECT_FALSE(has_prefix(lines, "press Return "));
  EXPECT_FALSE(has_prefix(lines, "press Escape "));
  // The end mark reaches the window on another connection than the grabbed keys reach
  // the hook, so the hook may still be handing over the last of them.
  EXPECT_TRUE(wait_until([&] { return shared->nav_keys.with([](auto& k) { return k.size(); }) >= 5; }));
  EXPECT_EQ(taken(), (std::vector<NavKey>{nav_key::Down{}, nav_key::PasteNth{5}, nav_key::Up{}, nav_key::Enter{},
                                          nav_key::Esc{}}));
  EXPECT_TRUE(wait_until([&] { return gui.repaints.load() >= 5; }));
}

TEST_F(X11NavigationTest, ASwallowedKeysReleaseIsSwallowedWhicheverKeyIsLetGoFirst) {
  start_navigation();
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* key;
    const char* modifier;
  } cases[] = {
      {"Ctrl let go before the digit",
       {"keydown", "ctrl", "keydown", "5", "keyup", "ctrl", "keyup", "5"},
       "5",
       "Control_L"},
      {"the digit let go first", {"keydown", "ctrl", "keydown", "7", "keyup", "7", "keyup", "ctrl"}, "7", "Control_L"},
      {"Shift let go before the arrow",
       {"keydown", "shift", "keydown", "Up", "keyup", "shift", "keyup", "Up"},
       "Up",
       "Shift_L"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> before = rec.lines();
    const size_t marks = count(before, "press x 0");
    std::vector<std::string> args = c.keys;
    args.insert(args.end(), {"key", "x"});
    ASSERT_TRUE(xdotool(args)) << c.name;
    ASSERT_TRUE(wait_until([&] { return count(rec.lines(), "press x 0") > marks; })) << c.name;
    std::vector<std::string> lines = rec.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before.size()));
    EXPECT_FALSE(has_prefix(lines, std::string("press ") + c.key + " ")) << c.name;
    EXPECT_FALSE(has_prefix(lines, std::string("release ") + c.key + " ")) << c.name << ": the key-up leaked";
    // The window in front knows the modifier is up: the next key comes without it.
    EXPECT_EQ(count(lines, "press x 0"), 1u) << c.name << " (" << c.modifier << " held)";
  }
  // Typing goes on as before.
  EXPECT_EQ(count(type({"a"}), "press a 0"), 1u);
}

TEST_F(X11NavigationTest, OwnSyntheticKeysPassAndNoOtherKeyIsTakenForOurs) {
  start_navigation();
  // Our own injected Down passes to the application.
  size_t downs = count(rec.lines(), "press Down 0");
  input->send_keys({{test::keysym_of("Down"), true}, {test::keysym_of("Down"), false}});
  ASSERT_TRUE(wait_until([&] { return count(rec.lines(), "press Down 0") == downs + 1; }))
      << testing::PrintToString(rec.lines());
  // Our paste passes, and a Down typed right after it (another program's synthetic
  // key, within a few milliseconds) is still swallowed.
  input->send_ctrl_v(0);
  auto lines = type({"Down"});
  EXPECT_EQ(count(lines, "press v 4"), 1u);
  EXPECT_EQ(count(lines, "press Down 0"), downs + 1);
  EXPECT_EQ(taken(), std::vector<NavKey>{nav_key::Down{}});
}

TEST_F(X11NavigationTest, GrabsAreReleasedWhenNavigationEnds) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"click outside the window",
       [&] {
         ASSERT_TRUE(xdotool({"mousemove", "50", "900", "click", "1"}));
       }},
      {"window hidden",
       [&] {
         shared->visible = false;
         hook.wake();
       }},
      {"another application in front",
       [&] {
         front = 0x1234567;
         hook.wake();
         // The next grabbed key finds another window in front, passes, and ends navigation.
         type({"Left"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared->visible = true;
    front = rec.window();
    start_navigation();
    c.end();
    ASSERT_TRUE(wait_until([&] { return !hook.grabbing(); }));
    EXPECT_FALSE(navigation_in_force(*shared));
    size_t downs = count(rec.lines(), "press Down 0");
    auto lines = type({"Down"});
    EXPECT_EQ(count(lines, "press Down 0"), downs + 1);
    taken();
  }
  // A click inside the window keeps navigation in force.
  shared->visible = true;
  start_navigation();
  ASSERT_TRUE(xdotool({"mousemove", "1500", "500", "click", "1"}));
  type({});
  EXPECT_TRUE(hook.grabbing());
  // When the hook ends, its grabs go with it.
  hook.stop();
  thread.join();
  EXPECT_FALSE(hook.grabbing());
  size_t downs = count(rec.lines(), "press Down 0");
  EXPECT_EQ(count(type({"Down"}), "press Down 0"), downs + 1);
}

TEST_F(X11NavigationTest, ANavigationKeyTypedStraightAfterTheShowHotkeyIsTaken) {
  shared->kb_nav = true;
  shared->visible = false;
  shared->nav_active = false;
  auto hk = make_x11_hotkeys();
  ASSERT_TRUE(hk) << hk.error().full_text();
  ASSERT_TRUE((*hk)->register_hotkey(HOTKEY_SHOW, MOD_CTRL | MOD_SHIFT, 'V'));
  HotkeyDesktop show;
  show.window_visible = [&] { return shared->visible.load(); };
  show.set_visible = [&](bool v) {
    shared->visible = v;
    if (!v) shared->nav_active = false;
    hook.wake();
  };
  show.foreground = [&] { return front.load(); };
  // The program's bound lets a frozen keyboard go if the hook thread has not taken its
  // grabs by then; on a loaded test machine that thread can wait longer than the bound,
  // and the key would pass as designed. The order is what is tested here, not the bound.
  show.nav_started = [&] { hook.settle(std::chrono::seconds(10)); };
  auto [tx, rx] = make_channel<UiMessage>();
  std::thread loop([&, tx = tx] { hotkey_event_thread(**hk, tx, gui, *shared, HOTKEY_PAUSE, HOTKEY_QUICK, show); });
  // Each round shows and hides: the Down follows the hotkey's release with no delay
  // at all (one xdotool run), long before a woken thread could have taken a grab.
  constexpr int ROUNDS = 5;
  for (int i = 0; i < ROUNDS; ++i) {
    SCOPED_TRACE(i);
    size_t marks = count(rec.lines(), "press x 0");
    ASSERT_TRUE(xdotool({"key", "--delay", "0", "ctrl+shift+v", "Down", "ctrl+shift+v", "x"}));
    ASSERT_TRUE(wait_until([&] { return count(rec.lines(), "press x 0") > marks; }));
    EXPECT_FALSE(shared->visible.load());
  }
  (*hk)->stop();
  loop.join();
  auto lines = rec.lines();
  EXPECT_EQ(count(lines, "press Down 0"), 0u) << testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "press v 5"), 0u) << "a hotkey press reached the application";
  EXPECT_EQ(taken(), std::vector<NavKey>(ROUNDS, nav_key::Down{}));
}

}  // namespace
}  // namespace vorrel::platform::x11
