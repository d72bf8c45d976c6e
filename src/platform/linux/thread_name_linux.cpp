// Thread names on Linux.
#include <pthread.h>

#include <string>
#include <string_view>

#include "base/thread.h"
#include "platform/thread_names.h"

namespace vorrel::platform {

namespace {

void name_current_thread(std::string_view name) {
  // The kernel keeps 15 bytes and the terminating 0; a longer name is refused whole.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

void install_thread_names() { set_thread_namer(&name_current_thread); }

}  // namespace vorrel::platform
