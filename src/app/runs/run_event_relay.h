#pragma once
// The one reader of a live session's events: each becomes a UiMessage for the
// user-interface thread, and the run count follows the turns that end.
#include <cstdint>
#include <memory>

#include "ai/session/events.h"
#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "base/channel.h"

namespace vorrel {

// Thread body, one per live session, until the session's last event sender is
// gone and every queued event is delivered (or the user interface is gone). Every
// message carries `session`, the serial the App gave the session, because an entry's
// old session still reports (its exit above all) after a newer one took its place.
void run_event_relay(Receiver<SessionEvent> events, UiSender ui, std::shared_ptr<SharedState> shared,
                     std::shared_ptr<GuiContext> gui, int64_t item_id, uint64_t session = 0);

}  // namespace vorrel
