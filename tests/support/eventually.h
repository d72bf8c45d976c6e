#pragma once
// Window systems apply some requests, and threads deliver events, a little later: a
// test waits for the effect (bounded), never for a guessed time. This is the one
// polling wait of the tests; anything else waits on a channel or an injected clock.
#include <chrono>
#include <thread>

namespace vorrel::test {

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vorrel::test

// The contract suites name it in their own namespace.
namespace vorrel::platform::contract {
using vorrel::test::eventually;
}
