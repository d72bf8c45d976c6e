/*
 * Tests what navigation keys do to the history window within a frame. apply_nav_key turns one key
 * into a change of the selection or the detail panel, or into a callback, and read_nav_keys turns
 * the window's own key presses into NavKeys. navigation_pass joins the two: it empties the shared
 * queue, adds the window's keys unless a text field has the focus, and applies them if its gate
 * allows. Window holds the state and writes down the callbacks as text, so a test can compare the
 * result and the order of the actions.
 */
#include "app/threads/nav_pass.h"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.h"

using namespace vorrel;

namespace {

// The window state and a record of the actions the keys caused.
struct Window {
  std::optional<int64_t> kb_selection;
  bool scroll = false;
  bool detail_open = false;
  std::optional<int64_t> detail_item;
  int detail_tab = 0;
  std::string file_filter;
  std::vector<std::string> calls;

  // The state refers to this Window's own fields, so what a key changes is seen in the Window
  // afterwards. The Window must outlive it.
  NavPassState state() { return {kb_selection, scroll, detail_open, detail_item, detail_tab, &file_filter}; }
  // The callbacks record and change nothing else. When detail_open or detail_item differs after a
  // key, apply_nav_key did that itself.
  NavPassActions actions() {
    return {[this](int64_t id) { calls.push_back("paste " + std::to_string(id)); }, [this] { calls.push_back("hide"); },
            [this] { calls.push_back("close_detail"); }, [this] { calls.push_back("resize"); }};
  }
  // One state serves the whole sequence, so each key sees what the one before it did: from 30,
  // Down and Down go to 20 and then 10.
  void apply(const std::vector<NavKey>& keys, const std::vector<int64_t>& items) {
    auto st = state();
    auto act = actions();
    for (const auto& k : keys) apply_nav_key(k, items, st, act);
  }
};

// The ids fall while the positions rise, so an id cannot be mistaken for an index: the first entry
// is 30 and the third is 10.
const std::vector<int64_t> THREE = {30, 20, 10};

TEST(NavPass, SelectionMovesAndStopsAtTheEnds) {
  struct Case {
    const char* name;
    std::optional<int64_t> start;
    std::vector<NavKey> keys;
    std::optional<int64_t> want;
  };
  // The id 99 is not in the list and behaves like no selection: Down then takes the first entry,
  // 30, and Up the last, 10. There is no wrapping at either end.
  const Case cases[] = {
      {"up without selection selects the last", std::nullopt, {nav_key::Up{}}, 10},
      {"down without selection selects the first", std::nullopt, {nav_key::Down{}}, 30},
      {"up on the first stays", 30, {nav_key::Up{}}, 30},
      {"down on the last stays", 10, {nav_key::Down{}}, 10},
      {"down then down", 30, {nav_key::Down{}, nav_key::Down{}}, 10},
      {"a selection whose entry left the list counts as none", 99, {nav_key::Down{}}, 30},
      {"gone selection, up", 99, {nav_key::Up{}}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.kb_selection = c.start;
    w.apply(c.keys, THREE);
    EXPECT_EQ(w.kb_selection, c.want);
    // Scrolling is asked for even when the selection was already at the end and did not move.
    EXPECT_TRUE(w.scroll);
    EXPECT_TRUE(w.calls.empty());
  }
}

TEST(NavPass, PasteKeysPickTheirEntry) {
  struct Case {
    const char* name;
    std::optional<int64_t> start;
    NavKey key;
    std::vector<std::string> calls;
  };
  // PasteNth counts from 1 and ignores the selection: with three entries 3 pastes id 10, and 4 is
  // past the end and calls nothing.
  const Case cases[] = {
      {"enter without selection pastes the first", std::nullopt, nav_key::Enter{}, {"paste 30"}},
      {"enter pastes the selected", 20, nav_key::Enter{}, {"paste 20"}},
      {"ctrl+1 pastes the first whatever the selection", 10, nav_key::PasteNth{1}, {"paste 30"}},
      {"ctrl+3 pastes the third", std::nullopt, nav_key::PasteNth{3}, {"paste 10"}},
      {"ctrl+4 with three entries does nothing", 20, nav_key::PasteNth{4}, {}},
      {"escape hides", 20, nav_key::Esc{}, {"hide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.kb_selection = c.start;
    w.apply({c.key}, THREE);
    EXPECT_EQ(w.calls, c.calls);
    // Pasting does not select. Enter without a selection pastes 30 and still leaves the selection
    // empty.
    EXPECT_EQ(w.kb_selection, c.start);
    EXPECT_FALSE(w.scroll);
  }
}

TEST(NavPass, RightTogglesTheDetailPanelLikeTheRowButton) {
  Window w;
  // The filter and the tab start away from their defaults, so that their reset on opening can be
  // seen.
  w.file_filter = "pdf";
  w.detail_tab = 1;
  w.apply({nav_key::Right{}}, THREE);  // no selection: the first entry
  EXPECT_EQ(w.kb_selection, 30);
  EXPECT_TRUE(w.detail_open);
  EXPECT_EQ(w.detail_item, 30);
  EXPECT_EQ(w.detail_tab, 0);
  EXPECT_EQ(w.file_filter, "");
  // Opening on an entry the panel did not hold before calls close_detail ahead of resize;
  // reopening on the same entry, further down, calls resize alone.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"close_detail", "close_detail", "resize"}));
  EXPECT_FALSE(w.scroll);

  // Right on the entry the open panel shows closes it; again opens it at the entry page.
  w.calls.clear();
  w.apply({nav_key::Right{}}, THREE);
  EXPECT_FALSE(w.detail_open);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"close_detail", "resize"}));
  // Set while the panel is closed, to show that opening goes back to tab 0 even for the entry it
  // showed last.
  w.detail_tab = 2;
  w.calls.clear();
  w.apply({nav_key::Right{}}, THREE);
  EXPECT_TRUE(w.detail_open);
  EXPECT_EQ(w.detail_tab, 0);
  EXPECT_EQ(w.calls, std::vector<std::string>{"resize"});

  // Another entry while open: the panel moves to it and stays open.
  w.kb_selection = 10;
  w.calls.clear();
  w.apply({nav_key::Right{}}, THREE);
  EXPECT_TRUE(w.detail_open);
  EXPECT_EQ(w.detail_item, 10);
  // No resize this time, because the panel is open both before and after the key.
  EXPECT_EQ(w.calls, std::vector<std::string>{"close_detail"});

  // Left closes an open panel, and does nothing on a closed one.
  w.calls.clear();
  // The first Left closes the panel and makes both calls; the second finds it closed and adds
  // none.
  w.apply({nav_key::Left{}, nav_key::Left{}}, THREE);
  EXPECT_FALSE(w.detail_open);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"close_detail", "resize"}));
}

TEST(ReadNavKeys, FixedOrderAndDigitsOnlyWithCtrlWithoutShift) {
  struct Case {
    const char* name;
    std::set<WindowKey> down;
    bool ctrl, shift;
    std::vector<NavKey> want;
  };
  // The lookup only answers whether a key is down, so the order of the result comes from
  // read_nav_keys itself: Up, Down, Right, Left, Enter, Escape, and lower digits before higher
  // ones.
  const Case cases[] = {
      {"down and up in one frame: up first",
       {WindowKey::Down, WindowKey::Up},
       false,
       false,
       {nav_key::Up{}, nav_key::Down{}}},
      {"all six",
       {WindowKey::Escape, WindowKey::Enter, WindowKey::Left, WindowKey::Right, WindowKey::Down, WindowKey::Up},
       false,
       false,
       {nav_key::Up{}, nav_key::Down{}, nav_key::Right{}, nav_key::Left{}, nav_key::Enter{}, nav_key::Esc{}}},
      {"ctrl+3", {WindowKey::Digit3}, true, false, {nav_key::PasteNth{3}}},
      {"ctrl+shift+3", {WindowKey::Digit3}, true, true, {}},
      {"3 alone", {WindowKey::Digit3}, false, false, {}},
      {"ctrl+9 and ctrl+1",
       {WindowKey::Digit9, WindowKey::Digit1},
       true,
       false,
       {nav_key::PasteNth{1}, nav_key::PasteNth{9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NavKey> out;
    read_nav_keys([&](WindowKey k) { return c.down.count(k) > 0; }, c.ctrl, c.shift, out);
    EXPECT_EQ(out, c.want);
  }
}

class NavPassFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_db(data.path() / "history.db");
    ASSERT_TRUE(db);
    shared = std::make_unique<SharedState>(Config{}, std::move(*db));
  }
  void queue(std::vector<NavKey> keys) {
    // Replaces the queue instead of adding to it, so a test starts from exactly these keys.
    shared->nav_keys.with([&](std::vector<NavKey>& q) { q = std::move(keys); });
  }
  size_t queued() {
    return shared->nav_keys.with([](std::vector<NavKey>& q) { return q.size(); });
  }
  test::TempDataDir data;
  std::unique_ptr<SharedState> shared;
  Window w;
};

TEST_F(NavPassFrame, QueuedKeysAreTakenEveryFrameAndActOnlyWhenAllowed) {
  struct Case {
    const char* name;
    NavPassGate gate;
    bool has_items;
    bool acts;
  };
  // The gate's fields are, in order, navigation switched on, no dialog in the way, and a text
  // field holding the focus.
  const Case cases[] = {
      {"allowed", {true, true, false}, true, true},
      {"kb_nav off", {false, true, false}, true, false},
      {"a dialog open", {true, false, false}, true, false},
      {"empty list", {true, true, false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Window for each row: the selection made by the "allowed" row would otherwise still
    // be there and look like an action in the rows that must not act.
    w = Window{};
    queue({nav_key::Down{}});
    std::vector<int64_t> items = c.has_items ? THREE : std::vector<int64_t>{};
    // The empty function in fourth place means the window supplies no keys, which leaves the
    // queued ones alone to act.
    navigation_pass(*shared, items, c.gate, {}, w.state(), w.actions());
    EXPECT_EQ(queued(), 0u);  // taken and, when not allowed, dropped
    EXPECT_EQ(w.kb_selection.has_value(), c.acts);
  }
}

TEST_F(NavPassFrame, WindowKeysFollowTheHooksUnlessATextFieldHasTheFocus) {
  auto window_keys = [](std::vector<NavKey>& out) { out.push_back(nav_key::Down{}); };
  queue({nav_key::Down{}});
  // Two Downs from no selection: the queued one selects 30 and the window's own moves on to 20.
  // With the focus flag set below, the second is left out and the selection stops at 30.
  navigation_pass(*shared, THREE, {true, true, false}, window_keys, w.state(), w.actions());
  EXPECT_EQ(w.kb_selection, 20);  // the hook's Down, then the window's
  w = Window{};
  queue({nav_key::Down{}});
  navigation_pass(*shared, THREE, {true, true, true}, window_keys, w.state(), w.actions());
  EXPECT_EQ(w.kb_selection, 30);  // only the hook's
}

TEST_F(NavPassFrame, KeysAfterAPasteOrHideStillApply) {
  // Neither a paste nor a hide ends the pass. Enter pastes 30 as there is no selection yet, Escape
  // hides, Down then selects 30, and PasteNth{2} pastes 20 without moving that selection.
  queue({nav_key::Enter{}, nav_key::Esc{}, nav_key::Down{}, nav_key::PasteNth{2}});
  navigation_pass(*shared, THREE, {true, true, false}, {}, w.state(), w.actions());
  EXPECT_EQ(w.calls, (std::vector<std::string>{"paste 30", "hide", "paste 20"}));
  EXPECT_EQ(w.kb_selection, 30);
}

}  // namespace
