#pragma once
// The event pump: once per frame, on the user-interface thread, everything the
// background threads reported is applied to the App, in the order it was sent.
#include <cstdint>
#include <optional>
#include <string>

#include "ai/session/events.h"
#include "db/item.h"

namespace vorrel {

struct App;

// Reloads the list when a capture changed the store, then applies every waiting
// message. Never waits.
void pump_events(App& app);

}  // namespace vorrel
