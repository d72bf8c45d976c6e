/*
 * Feeds scripted session events through run_event_relay and checks what it leaves behind: the
 * messages for the user interface, the shared count of running runs and the number of repaint
 * requests. Relay builds the database, the shared state and the message channel; its run() queues
 * the events, closes their sender and then calls the relay on the test's own thread, so the
 * drained messages are complete when it returns. The last test makes its own event channel because
 * there the sender has to stay open.
 */
#include "app/runs/run_event_relay.h"

#include <gtest/gtest.h>

#include <atomic>

#include "db/db.h"
#include "support/temp_dir.h"

using namespace vorrel;
namespace ev = session_event;

namespace {

struct CountingGui : GuiContext {
  std::atomic<int> repaints{0};
  void request_repaint() override { ++repaints; }
};

struct Relay {
  test::TempDataDir data;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<CountingGui> gui = std::make_shared<CountingGui>();
  Receiver<UiMessage> ui_rx;
  UiSender ui_tx;

  Relay() {
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    shared = std::make_shared<SharedState>(Config{}, std::move(*db));
    auto [tx, rx] = make_channel<UiMessage>();
    ui_tx = std::move(tx);
    ui_rx = std::move(rx);
  }
  // Runs the relay over these events (sent before it starts; the channel then ends).
  std::vector<UiMessage> run(std::vector<SessionEvent> events, int64_t start_runs) {
    shared->running_runs = start_runs;
    auto [tx, rx] = make_channel<SessionEvent>();
    for (auto& e : events) tx.send(std::move(e));
    // Dropping the only sender closes the channel; while it lived, the relay would wait for more
    // after the last queued event.
    tx = Sender<SessionEvent>();
    run_event_relay(std::move(rx), ui_tx, shared, gui, 7);
    return ui_rx.drain();
  }
};

RunOutcome ok(std::string text) { return RunOutcome{.text = std::move(text)}; }

}  // namespace

TEST(RunEventRelay, RunCountFollowsTheTurns) {
  // A turn lowers the count once, whether Final or an exit in mid-turn ends it: 2 becomes 1. An
  // exit after nothing but a SessionId, or after Final, lowers nothing further. A count of 0 stays
  // 0, and two finished turns take 3 to 1.
  struct Case {
    std::vector<SessionEvent> events;
    int64_t start, end;
  } cases[] = {
      {{ev::Text{"a"}, ev::Final{ok("a")}}, 2, 1},
      {{ev::Text{"a"}, ev::Exited{"gone"}}, 2, 1},
      {{ev::SessionId{"s"}, ev::Exited{"gone"}}, 2, 2},
      {{ev::Text{"a"}, ev::Final{ok("a")}, ev::Exited{"gone"}}, 2, 1},
      {{ev::Text{"a"}, ev::Final{ok("a")}}, 0, 0},
      {{ev::Text{"a"}, ev::Final{ok("a")}, ev::ToolUse{"t", "Read", {}}, ev::Final{fail("已中断")}}, 3, 1},
  };
  for (auto& c : cases) {
    Relay r;
    r.run(std::move(c.events), c.start);
    EXPECT_EQ(r.shared->running_runs.load(), c.end);
  }
}

TEST(RunEventRelay, EveryEventBecomesItsMessageInOrder) {
  Relay r;
  auto msgs = r.run(
      {ev::SessionId{"s-1"}, ev::Thinking{"hm"}, ev::Final{ok("done")}, ev::Exited{"bye"}, ev::Status{"late"}}, 1);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(std::get<ui_message::SessionId>(msgs[0]).session_id, "s-1");
  EXPECT_EQ(std::get<ui_message::SessionId>(msgs[0]).item_id, 7);
  EXPECT_EQ(std::get<ev::Thinking>(std::get<ui_message::Session>(msgs[1]).event).text, "hm");
  EXPECT_EQ(std::get<ui_message::SessionFinal>(msgs[2]).result.value().text, "done");
  EXPECT_EQ(std::get<ui_message::SessionExited>(msgs[3]).text, "bye");
  EXPECT_EQ(std::get<ev::Status>(std::get<ui_message::Session>(msgs[4]).event).text, "late");  // after the exit too
  EXPECT_EQ(r.gui->repaints.load(), 5);
}

// The hidden frame applies what a session says (and writes its transcript): a hidden
// window is woken for every message as a shown one is.
TEST(RunEventRelay, HiddenWindowIsWokenForEveryMessage) {
  Relay r;
  r.shared->visible = false;
  auto msgs = r.run({ev::Text{"a"}, ev::Text{"b"}, ev::Final{ok("ab")}}, 1);
  EXPECT_EQ(msgs.size(), 3u);
  EXPECT_EQ(r.gui->repaints.load(), 3);
}

TEST(RunEventRelay, StopsWhenTheUserInterfaceIsGone) {
  Relay r;
  // Assigning an empty receiver destroys the old one, so the relay's first send has nowhere to go.
  r.ui_rx = Receiver<UiMessage>();
  auto [tx, rx] = make_channel<SessionEvent>();
  tx.send(ev::Text{"a"});  // the sender stays: only the failed send can end the relay
  run_event_relay(std::move(rx), r.ui_tx, r.shared, r.gui, 7);
  EXPECT_EQ(r.gui->repaints.load(), 0);
}
