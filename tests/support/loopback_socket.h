#pragma once
// TCP sockets on the loopback address for tests that speak to a server byte by byte,
// on every system (POSIX sockets, Winsock on Windows).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorrel::test {

// One client connection.
class LoopbackSocket {
 public:
  // Connects to `address`:`port`, from the local address `from` when given; ok()
  // tells whether that worked.
  LoopbackSocket(uint16_t port, const char* address, const char* from = nullptr);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const;
  // Sends all of `bytes`; false when the connection fails first.
  bool send_all(std::string_view bytes);
  // True once something can be read (or the end or a reset is there), false when
  // `timeout` passes first.
  bool wait_readable(std::chrono::milliseconds timeout);
  // Up to `n` bytes, blocking; -1 once the server has closed or reset the connection.
  long receive(char* buf, size_t n);
  // Ends what this side sends; the server sees the end.
  void shutdown_send();
  // True when the server has closed its side and sent nothing more (asks once, no
  // waiting).
  bool closed_by_peer();

 private:
  std::uintptr_t handle_;
};

// A listening socket on 127.0.0.1 at a port the system picks, as another program on
// the machine holds one.
class LoopbackListener {
 public:
  // `share_port`: the listener allows other sockets onto its port, as far as the
  // system lets a socket say so (SO_REUSEPORT; SO_REUSEADDR on Windows).
  explicit LoopbackListener(bool share_port);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // 0 when it could not listen.
  uint16_t port() const { return port_; }

 private:
  std::uintptr_t handle_;
  uint16_t port_ = 0;
};

}  // namespace vorrel::test
