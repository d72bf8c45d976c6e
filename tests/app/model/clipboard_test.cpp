/*
 * Checks that auto_paste waits first and then sends a single marked paste, using a wait function
 * that records the delay instead of sleeping.
 */
#include "app/model/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "monitor/monitor.h"
#include "platform/fake/input_fake.h"

namespace vorrel {
namespace {

TEST(AutoPaste, TypesOneMarkedCtrlVAfterTheDelay) {
  platform::fake::FakeInput input;
  std::vector<std::chrono::milliseconds> waits;
  // Starts at 1 so that the check for 0 fails if the wait function is never called.
  size_t pastes_during_wait = 1;
  auto_paste(input, [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    pastes_during_wait = input.pastes().size();
  });
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(AUTO_PASTE_DELAY_MS)});
  EXPECT_EQ(pastes_during_wait, 0u);  // the keys come after the wait
  EXPECT_EQ(input.pastes(), std::vector<uint32_t>{SYNTHETIC_INPUT_MARKER});
}

}  // namespace
}  // namespace vorrel
