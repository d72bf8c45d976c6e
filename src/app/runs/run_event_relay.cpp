#include "app/runs/run_event_relay.h"

namespace vorrel {

void run_event_relay(Receiver<SessionEvent> events, UiSender ui, std::shared_ptr<SharedState> shared,
                     std::shared_ptr<GuiContext> gui, int64_t item_id, uint64_t session) {
  // A turn is open from the first ordinary event after the start or after a Final,
  // until the next Final; an exit lowers the count only when it ends an open turn.
  bool turn_closed = true;
  while (auto event = events.recv()) {
    UiMessage message;
    if (auto* id = std::get_if<session_event::SessionId>(&*event)) {
      message = ui_message::SessionId{item_id, std::move(id->id), session};
    } else if (auto* fin = std::get_if<session_event::Final>(&*event)) {
      decrement_running_runs(*shared);
      message = ui_message::SessionFinal{item_id, std::move(fin->result), session};
      turn_closed = true;
    } else if (auto* exited = std::get_if<session_event::Exited>(&*event)) {
      if (!turn_closed) decrement_running_runs(*shared);
      message = ui_message::SessionExited{item_id, std::move(exited->text), session};
    } else {
      message = ui_message::Session{item_id, std::move(*event), session};
      turn_closed = false;
    }
    if (!ui.send(std::move(message))) return;
    // Also while hidden: the hidden frame applies it and writes the transcript.
    if (gui) gui->request_repaint();
  }
}

}  // namespace vorrel
