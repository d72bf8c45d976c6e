#include "app/threads/clip_consumer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/hash.h"
#include "base/time.h"
#include "platform/fake/input_fake.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using namespace vorrel;

namespace {

struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

ClipText clip(const std::string& s) { return ClipText{s, sha256_hex(s)}; }

Config rule_config(bool confirm) {
  Config c;
  AutoRule r;
  r.name = "R";
  r.pattern = "^go";
  r.confirm = confirm;
  c.auto_rules = {r};
  AiTask t;
  t.name = "T";
  t.rule = "R";
  c.tasks = {t};
  return c;
}

struct Fixture {
  test::TempDataDir data;
  std::unique_ptr<SharedState> shared;
  CountingGui gui;
  std::vector<bool> visibility_calls;
  std::vector<UiMessage> sent;

  explicit Fixture(Config config = {}) {
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    config.monitor_enabled = true;
    shared = std::make_unique<SharedState>(config, std::move(*db));
  }
  // Runs the consumer over these captures until the channel closes.
  void consume(const std::vector<ClipContent>& clips) {
    auto [tx, rx] = make_channel<ClipContent>();
    auto [ui_tx, ui_rx] = make_channel<UiMessage>();
    for (const auto& c : clips) tx.send(c);
    { auto gone = std::move(tx); }
    clip_event_consumer(std::move(rx), gui, *shared, ui_tx, [&](bool v) { visibility_calls.push_back(v); });
    for (auto& m : ui_rx.drain()) sent.push_back(std::move(m));
  }
  std::vector<std::string> stored() {
    auto db = shared->db.lock();
    std::vector<std::string> out;
    auto items = db->list_items("", 100);
    for (auto& it : items.value()) out.push_back(it.content);
    return out;
  }
};

}  // namespace

TEST(ClipConsumer, PausedCapturesAreDroppedAndConsumeAnOwnWriteHash) {
  Fixture f;
  f.shared->monitoring = false;
  f.shared->last_item_id = 77;
  f.shared->quick_timeout_ms = 0;
  push_self_copied_hash(*f.shared, sha256_hex("mine"));
  f.consume({clip("a"), clip("mine")});
  EXPECT_TRUE(f.stored().empty());
  EXPECT_EQ(f.shared->last_item_id, 77);
  EXPECT_TRUE(f.visibility_calls.empty());
  EXPECT_FALSE(f.shared->quick_mode);
  EXPECT_EQ(f.gui.repaints, 0);
  // The echo of the write made while paused is gone: a real copy after resuming counts.
  EXPECT_TRUE(f.shared->self_copied_hashes.lock()->empty());
  f.shared->monitoring = true;
  f.consume({clip("mine")});
  EXPECT_EQ(f.stored(), std::vector<std::string>{"mine"});
}

TEST(ClipConsumer, OwnWriteIsDroppedOnceThenTheSameCopyIsStored) {
  Fixture f;
  push_self_copied_hash(*f.shared, sha256_hex("x"));
  f.consume({clip("x")});
  EXPECT_TRUE(f.stored().empty());
  EXPECT_TRUE(f.shared->self_copied_hashes.lock()->empty());
  f.consume({clip("x")});
  EXPECT_EQ(f.stored(), std::vector<std::string>{"x"});

  // Two equal hashes and one capture: one hash stays.
  push_self_copied_hash(*f.shared, sha256_hex("y"));
  push_self_copied_hash(*f.shared, sha256_hex("y"));
  f.consume({clip("y")});
  EXPECT_EQ(f.shared->self_copied_hashes.lock()->size(), 1u);
  EXPECT_EQ(f.stored(), std::vector<std::string>{"x"});
}

TEST(ClipConsumer, QuickTimeoutOpensThePopupOrArmsTheDeadline) {
  Fixture f;
  f.shared->quick_timeout_ms = 0;
  f.consume({clip("a"), clip("b")});
  EXPECT_EQ(f.visibility_calls, (std::vector<bool>{true, true}));
  EXPECT_TRUE(f.shared->quick_mode);
  auto b_id = f.shared->db.lock()->find_id_by_hash(sha256_hex("b"));
  EXPECT_EQ(f.shared->last_item_id, b_id.value());
  EXPECT_EQ(f.shared->quick_deadline_ms, 0);

  Fixture g;
  g.shared->quick_timeout_ms = 5000;
  int64_t before = unix_now_ms();
  g.consume({clip("c")});
  int64_t after = unix_now_ms();
  EXPECT_TRUE(g.visibility_calls.empty());
  EXPECT_FALSE(g.shared->quick_mode);
  EXPECT_GE(g.shared->quick_deadline_ms, before + 5000);
  EXPECT_LE(g.shared->quick_deadline_ms, after + 5000);

  g.shared->quick_timeout_ms = std::numeric_limits<int64_t>::max();
  g.consume({clip("d")});
  EXPECT_EQ(g.shared->quick_deadline_ms, std::numeric_limits<int64_t>::max());  // saturates
}

TEST(ClipConsumer, ConfirmRuleWaitsInThePopup) {
  Fixture f(rule_config(true));
  f.shared->quick_timeout_ms = 5000;
  f.consume({clip("go now")});
  EXPECT_EQ(*f.shared->pending_rule_task.lock(), "T");
  EXPECT_EQ(f.visibility_calls, std::vector<bool>{true});
  EXPECT_TRUE(f.shared->quick_mode);
  EXPECT_TRUE(f.sent.empty());
}

TEST(ClipConsumer, RuleHitIsSentOnlyWhileNoRunIsInProgress) {
  Fixture f(rule_config(false));
  f.shared->quick_timeout_ms = 5000;
  f.shared->visible = false;
  f.shared->running_runs = 1;
  f.consume({clip("go busy"), clip("go busier")});
  // No hit goes out; the toast says it once for both.
  ASSERT_EQ(f.sent.size(), 1u);
  auto* told = std::get_if<ui_message::Toast>(&f.sent[0]);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->text, RULE_SKIPPED_BUSY_TOAST);
  EXPECT_EQ(f.stored(), (std::vector<std::string>{"go busier", "go busy"}));  // stored all the same
  EXPECT_EQ(f.gui.repaints, 0);
  f.sent.clear();

  set_running_runs(*f.shared, 0);
  f.consume({clip("go idle"), clip("no match")});
  ASSERT_EQ(f.sent.size(), 1u);
  auto* hit = std::get_if<ui_message::RuleHit>(&f.sent[0]);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rule, "R");
  EXPECT_EQ(hit->task.name, "T");
  EXPECT_EQ(hit->item.content, "go idle");
  EXPECT_GT(hit->item.id, 0);
  EXPECT_EQ(f.gui.repaints, 1);
  EXPECT_FALSE(*f.shared->pending_rule_task.lock());
  EXPECT_TRUE(f.visibility_calls.empty());
}

// Each dropped hit is in the log; after the runs ended, the next busy stretch is told
// again.
TEST(ClipConsumer, DroppedRuleHitsAreLoggedAndToldOncePerBusyStretch) {
  Fixture f(rule_config(false));
  f.shared->quick_timeout_ms = 5000;
  f.shared->visible = false;
  auto toasts = [&f] {
    size_t n = 0;
    for (const auto& m : f.sent) n += std::holds_alternative<ui_message::Toast>(m) ? 1 : 0;
    return n;
  };
  set_running_runs(*f.shared, 2);
  f.consume({clip("go 1"), clip("go 2"), clip("go 3")});
  EXPECT_EQ(toasts(), 1u);
  decrement_running_runs(*f.shared);
  f.consume({clip("go 4")});
  EXPECT_EQ(toasts(), 1u);
  decrement_running_runs(*f.shared);
  increment_running_runs(*f.shared);
  f.consume({clip("go 5")});
  EXPECT_EQ(toasts(), 2u);
  EXPECT_EQ(f.sent.size(), 2u);
  const std::string log = test::read_all(f.data.path() / "debug.log");
  size_t logged = 0;
  for (size_t at = log.find("自动规则「R」命中，但有任务正在运行"); at != std::string::npos;
       at = log.find("自动规则「R」命中，但有任务正在运行", at + 1))
    ++logged;
  EXPECT_EQ(logged, 5u);
}

TEST(ClipConsumer, RepaintsWhileVisibleAndSkipsAFailedStore) {
  Fixture f;
  f.shared->quick_timeout_ms = 5000;
  f.consume({clip("a"), clip("b")});
  EXPECT_EQ(f.gui.repaints, 2);

  f.shared->last_item_id = 5;
  f.shared->db.with([](Db& db) { sqlite3_exec(db.handle(), "DROP TABLE items", nullptr, nullptr, nullptr); });
  f.shared->quick_deadline_ms = 0;
  f.consume({clip("c")});
  EXPECT_EQ(f.shared->last_item_id, 5);
  EXPECT_EQ(f.shared->quick_deadline_ms, 0);
  EXPECT_EQ(f.gui.repaints, 3);
}

// A store that stalls (the history held by another thread) holds the later copies
// back in a bounded queue: the sender waits at the bound, by number or by bytes, and
// once the store goes on every copy is stored, in order.
TEST(ClipConsumer, AStalledStoreHoldsLaterCopiesInABoundedQueueAndDropsNone) {
  struct Case {
    const char* name;
    ClipQueueBound bound;
    size_t text_bytes;
    int waiting_at_bound;
  } cases[] = {
      {"by number", {4, UINT64_MAX}, 10, 4},
      {"by bytes", {64, 3000}, 1000, 3},  // 2,000 bytes waiting still let a third in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.shared->quick_timeout_ms = 5000;
    std::vector<std::string> texts;
    for (int i = 0; i < 30; ++i) texts.push_back(std::to_string(i) + std::string(c.text_bytes, 'x'));
    auto [tx, rx] = make_channel<ClipContent>();
    auto [ui_tx, ui_rx] = make_channel<UiMessage>();
    std::thread consumer([&, rx = std::move(rx), ui_tx = ui_tx]() mutable {
      clip_event_consumer(
          std::move(rx), f.gui, *f.shared, ui_tx, [](bool) {}, c.bound);
    });
    // A first copy stored: the consumer has bounded its queue by now.
    ASSERT_TRUE(tx.send(clip("first")));
    ASSERT_TRUE(test::eventually([&] { return f.stored().size() == 1; }));
    std::optional<Locked<Db>::Guard> stall;
    stall.emplace(f.shared->db);
    std::atomic<int> sent{0};
    std::thread producer([&, tx = std::move(tx)]() mutable {
      for (const std::string& t : texts) {
        EXPECT_TRUE(tx.send(clip(t)));
        ++sent;
      }
      tx = Sender<ClipContent>();
    });
    // One in the stalled store, the rest waiting up to the bound.
    ASSERT_TRUE(test::eventually([&] { return sent.load() >= 1 + c.waiting_at_bound; }));
    EXPECT_EQ(sent.load(), 1 + c.waiting_at_bound);
    stall.reset();
    producer.join();
    consumer.join();
    std::vector<std::string> newest_first(texts.rbegin(), texts.rend());
    newest_first.push_back("first");
    EXPECT_EQ(f.stored(), newest_first);
  }
}

TEST(ClickOutsideWatcher, HidesOnlyForAClickOutsideTheShownWindow) {
  Fixture f;
  platform::fake::FakeInput input;
  // One click through the watcher; what it asked of the window.
  auto click = [&](bool outside_at_press = true) {
    std::vector<bool> calls;
    auto [tx, rx] = make_channel<ClickEvent>();
    tx.send(ClickEvent{outside_at_press});
    { auto gone = std::move(tx); }
    click_outside_watcher(std::move(rx), *f.shared, input, [&](bool v) { calls.push_back(v); });
    return calls;
  };
  input.set_window(platform::Rect{100, 100, 200, 200});
  struct Case {
    bool visible;
    platform::Point cursor;
    bool hides;
  } cases[] = {
      {true, {150, 150}, false},  // inside
      {true, {200, 150}, true},   // the right edge is outside
      {true, {150, 99}, true},
      {false, {10, 10}, false},  // hidden: nothing
  };
  for (const auto& c : cases) {
    f.shared->visible = c.visible;
    input.set_cursor(c.cursor);
    EXPECT_EQ(click(), c.hides ? std::vector<bool>{false} : std::vector<bool>{}) << c.cursor.x << "," << c.cursor.y;
  }
  // A press inside the window (a title-bar button that then moved the window away
  // from the pointer) is no click outside, wherever the pointer is now.
  f.shared->visible = true;
  input.set_cursor(platform::Point{10, 10});
  EXPECT_TRUE(click(false).empty());
  // No window yet: a click never hides.
  input.set_window(std::nullopt);
  f.shared->visible = true;
  EXPECT_TRUE(click().empty());

  // A native dialog of the program open: its clicks are outside the window and hide
  // nothing, nor does the click that closed it, arriving just after.
  input.set_window(platform::Rect{100, 100, 200, 200});
  input.set_cursor(platform::Point{10, 10});
  {
    const NativeDialogScope dialog(*f.shared);
    EXPECT_TRUE(click().empty());
  }
  EXPECT_TRUE(click().empty());
  // Once the dialog is a while gone, a click outside hides again.
  f.shared->native_dialog_closed_ms -= NATIVE_DIALOG_CLICK_SLACK_MS;
  EXPECT_EQ(click(), std::vector<bool>{false});
}
