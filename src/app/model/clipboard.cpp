/*
 * Blocks its thread for the delay and then sends the marked keys, so `input` must stay alive until
 * it returns.
 */
#include "app/model/clipboard.h"

#include <chrono>
#include <thread>

#include "monitor/monitor.h"

namespace vorrel {

void auto_paste(platform::Input& input, const SleepFn& sleep) {
  std::chrono::milliseconds delay(AUTO_PASTE_DELAY_MS);
  if (sleep) {
    sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
  input.send_ctrl_v(SYNTHETIC_INPUT_MARKER);
}

}  // namespace vorrel
