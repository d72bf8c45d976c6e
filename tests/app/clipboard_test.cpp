/*
 * Checks on a fake input device that auto_paste takes at least its set delay and sends exactly one
 * paste, carrying the marker for synthetic input.
 */
#include "app/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>

#include "monitor/monitor.h"
#include "platform/fake/input_fake.h"

namespace vorrel {
namespace {

TEST(AutoPaste, TypesOneMarkedCtrlVAfterTheDelay) {
  platform::fake::FakeInput input;
  auto start = std::chrono::steady_clock::now();
  auto_paste(input);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(AUTO_PASTE_DELAY_MS));
  EXPECT_EQ(input.pastes(), std::vector<uint32_t>{SYNTHETIC_INPUT_MARKER});
}

}  // namespace
}  // namespace vorrel
