#pragma once
// What the App keeps of the settings window between frames. UI thread only.
#include <cstddef>
#include <cstdint>

namespace vorrel {

struct SettingsState {
  // The page shown (an index of SettingsSection), kept while the program runs.
  size_t section = 0;
  // The zoom shows a value of the working copy that was not saved: closing the
  // window, however it closes, puts the saved one back.
  bool zoom_previewed = false;
  // The serial of the last model-list fetch or connection test started.
  uint64_t last_job = 0;
  // The frame the window was last drawn in: a gap means it opens again.
  int drawn_frame = -1;
};

}  // namespace vorrel
