// Thread names on Linux (built into the base library: every thread starts there).
#include <pthread.h>

#include <string>

#include "base/thread.h"

namespace vorrel {

void set_current_thread_name(std::string_view name) {
  // The kernel keeps 15 bytes and the terminating 0; a longer name is refused whole.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vorrel
