#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/thread_priority.h"

namespace vorrel::platform {

namespace {

// Enough that a thread at the usual priority waking beside one of these gets the
// processor at once and the larger share of it, not so much that the background work
// stops while the machine is busy with other programs (a weight of about a third).
constexpr int BACKGROUND_NICE = 5;

}  // namespace

void run_this_thread_in_background() {
  // On Linux the nice value belongs to the thread (its id as the "process"), and new
  // threads inherit it.
  const id_t self = static_cast<id_t>(gettid());
  errno = 0;
  int now = getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  if (now >= BACKGROUND_NICE) return;
  // A refusal leaves the thread at the usual priority, which only costs the reads time.
  (void)setpriority(PRIO_PROCESS, self, BACKGROUND_NICE);
}

}  // namespace vorrel::platform
