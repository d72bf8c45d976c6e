/*
 * Sleeps on the calling thread for the fixed delay, then sends one marked Ctrl+V.
 */
#include "app/clipboard.h"

#include <chrono>
#include <thread>

#include "monitor/monitor.h"

namespace vorrel {

void auto_paste(platform::Input& input) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AUTO_PASTE_DELAY_MS));
  input.send_ctrl_v(SYNTHETIC_INPUT_MARKER);
}

}  // namespace vorrel
