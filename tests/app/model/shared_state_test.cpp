/*
 * Checks how the shared state is filled from a Config, how later settings replace it, and how the
 * counters and hash list behave under repeated or concurrent use. Tests that need a state build it
 * through one helper over a history database in a fresh temporary directory. The flags and
 * counters are read directly, while the rules, the pending task and the hash list are reached
 * through lock(), whose guard has to be gone before the code under test needs the same data. Time
 * is passed in as an argument, so expiry is tested without sleeping.
 */
#include "app/model/shared_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "support/temp_dir.h"

using namespace vorrel;
using namespace std::chrono_literals;

namespace {

// The database file lives inside data, so callers declare data first: locals are destroyed in
// reverse order, and the state with its database goes before the directory object.
std::unique_ptr<SharedState> make_shared_state(const test::TempDataDir& data, const Config& config) {
  auto db = open_db(data.path() / "history.db");
  // Throwing makes the calling test fail with the database's own message, instead of dereferencing
  // a result that holds no database.
  if (!db) throw std::runtime_error(db.error().full_text());
  return std::make_unique<SharedState>(config, std::move(*db));
}

Config config_with_rules() {
  Config c;
  AutoRule ok;
  ok.name = "ok";
  AutoRule bad;
  bad.name = "bad";
  // An unclosed group and bracket cannot compile as a regular expression, so this rule must vanish
  // while its neighbour "ok" stays.
  bad.pattern = "([";
  c.auto_rules = {ok, bad};
  AiTask t1;
  t1.name = "t1";
  t1.rule = "ok";
  AiTask t2 = t1;
  t2.name = "t2";
  t2.rule = "bad";
  c.tasks = {t1, t2};
  return c;
}

}  // namespace

TEST(SharedState, StartsFromTheConfig) {
  test::TempDataDir data;
  Config c = config_with_rules();
  c.max_items = 42;
  c.quick_timeout = 2.5f;
  c.no_activate = false;
  c.monitor_enabled = false;
  c.kb_nav = true;
  c.web_install = false;
  auto s = make_shared_state(data, c);
  EXPECT_EQ(s->max_items, 42);
  EXPECT_EQ(s->quick_timeout_ms, 2500);
  EXPECT_FALSE(s->no_activate);
  EXPECT_FALSE(s->monitoring);
  EXPECT_TRUE(s->kb_nav);
  EXPECT_FALSE(s->accept_web_tasks);
  EXPECT_TRUE(s->visible);
  EXPECT_FALSE(s->history_changed);
  EXPECT_FALSE(s->quick_mode);
  EXPECT_EQ(s->running_runs, 0);
  EXPECT_EQ(s->last_item_id, 0);
  EXPECT_EQ(s->quick_deadline_ms, 0);
  EXPECT_FALSE(*s->pending_rule_task.lock());
  auto rules = s->rules.lock();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].name, "ok");
}

// Seconds become whole milliseconds by cutting toward zero: 0.0015 s is 1.5 ms and gives 1, and
// -0.0015 gives -1. NaN gives 0, and values beyond the int64_t range stop at its limits, since a
// plain cast of those would be undefined.
TEST(SharedState, QuickTimeoutConversion) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    float secs;
    int64_t ms;
  } cases[] = {
      {0.0f, 0},    {2.5f, 2500},   {-1.0f, -1000},
      {0.0015f, 1}, {-0.0015f, -1}, {std::nanf(""), 0},
      {1e30f, max}, {-1e30f, min},  {std::numeric_limits<float>::infinity(), max},
  };
  for (const auto& c : cases) EXPECT_EQ(quick_timeout_to_ms(c.secs), c.ms) << c.secs;
  EXPECT_EQ(max_items_value(500), 500);
  EXPECT_EQ(max_items_value(std::numeric_limits<uint64_t>::max()), max);
}

TEST(SharedState, ApplyConfigReplacesRulesAndSettingsButNotMonitoring) {
  test::TempDataDir data;
  auto s = make_shared_state(data, Config{});
  EXPECT_TRUE(s->rules.lock()->empty());
  // Differs from monitor_enabled below on purpose, so the test can tell a kept runtime choice from
  // one overwritten by the settings.
  s->monitoring = false;
  Config c = config_with_rules();
  c.monitor_enabled = true;
  c.max_items = 7;
  c.quick_timeout = 0;
  c.no_activate = false;
  c.kb_nav = false;
  c.web_install = false;
  apply_config_to_shared(*s, c);
  EXPECT_FALSE(s->monitoring);
  EXPECT_EQ(s->max_items, 7);
  EXPECT_EQ(s->quick_timeout_ms, 0);
  EXPECT_FALSE(s->no_activate);
  EXPECT_FALSE(s->kb_nav);
  EXPECT_FALSE(s->accept_web_tasks);
  {
    // The block ends the guard's life before apply_config_to_shared replaces the rules again.
    auto rules = s->rules.lock();
    ASSERT_EQ(rules->size(), 1u);  // the rule whose pattern does not compile is left out
    EXPECT_EQ((*rules)[0].name, "ok");
  }
  apply_config_to_shared(*s, Config{});
  EXPECT_TRUE(s->rules.lock()->empty());
}

TEST(SharedState, RunningRunsNeverDropsBelowZero) {
  test::TempDataDir data;
  auto s = make_shared_state(data, Config{});
  // Starts at zero on purpose: if this call reached -1, the two increments and one decrement after
  // it would end at 0 instead of 1.
  decrement_running_runs(*s);
  EXPECT_EQ(s->running_runs, 0);
  increment_running_runs(*s);
  increment_running_runs(*s);
  decrement_running_runs(*s);
  EXPECT_EQ(s->running_runs, 1);

  // Many more decrements than runs, from several threads at once.
  s->running_runs = 100;
  // Four threads make 4000 decrements against a count of 100. Testing for zero and subtracting
  // must be one atomic step, or two threads could both see 1 and leave -1.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) decrement_running_runs(*s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->running_runs, 0);
}

TEST(SharedState, OwnWriteHashesAreTakenOnceAndExpire) {
  test::TempDataDir data;
  auto s = make_shared_state(data, Config{});
  auto t0 = MonoClock::now();
  push_self_copied_hash(*s, "h", t0);
  push_self_copied_hash(*s, "h", t0);
  EXPECT_FALSE(take_self_copied_hash(*s, "other", t0));
  EXPECT_TRUE(take_self_copied_hash(*s, "h", t0 + 1s));
  EXPECT_EQ(s->self_copied_hashes.lock()->size(), 1u);  // one of the two equal hashes stays
  EXPECT_TRUE(take_self_copied_hash(*s, "h", t0 + 1s));
  EXPECT_FALSE(take_self_copied_hash(*s, "h", t0 + 1s));

  // A write whose capture never came back no longer swallows a later real copy.
  push_self_copied_hash(*s, "lost", t0);
  // The age here equals SELF_COPY_TTL exactly, which already counts as expired. The failed take
  // also removes the stale entry, as the empty list shows.
  EXPECT_FALSE(take_self_copied_hash(*s, "lost", t0 + SELF_COPY_TTL));
  EXPECT_TRUE(s->self_copied_hashes.lock()->empty());
}
