#pragma once
// Window systems apply some requests, and loop threads deliver events, a little later:
// the contracts wait for the effect (bounded), never for a guessed time.
#include <chrono>
#include <thread>

namespace vorrel::platform::contract {

template <class Cond>
bool eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vorrel::platform::contract
