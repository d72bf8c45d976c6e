#include <sys/socket.h>

#include "platform/net.h"

namespace vorrel::platform {

bool set_exclusive_listen_options(std::intptr_t socket) {
  int yes = 1;
  // Linux never lets two listeners share a port through SO_REUSEADDR alone; only
  // SO_REUSEPORT (left off here) would.
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == 0;
}

}  // namespace vorrel::platform
