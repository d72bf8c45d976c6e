#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "base/thread.h"

namespace vorrel {
namespace {

// A handle dropped on its own thread would wait for itself for ever: the program
// stops, saying so, instead of hanging or ending without a word.
TEST(ThreadDeathTest, JoiningItselfStopsTheProgramLoudly) {
  EXPECT_DEATH(
      {
        auto handle = std::make_shared<Thread>();
        std::promise<void> stored;
        auto r = spawn_thread("self_join", [handle, ready = stored.get_future().share()] {
          ready.wait();
          handle->join();
        });
        if (!r) return;
        *handle = std::move(*r);
        stored.set_value();
        // Never reached: the thread ends the process first.
        handle->join();
      },
      "线程不能等待自己结束");
}

}  // namespace
}  // namespace vorrel
