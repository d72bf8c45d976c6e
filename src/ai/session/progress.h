#pragma once
#include "ai/session/events.h"
#include "base/channel.h"

namespace vorrel {

// Where a run reports what it does while it works; may be empty.
using ProgressSender = Sender<SessionEvent>;

}  // namespace vorrel
