#pragma once
// What the App keeps of the settings window between frames. UI thread only.
#include <cstddef>
#include <cstdint>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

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

// The settings window and the jobs of its model cards: by the card's index, each
// in-flight job with its serial (only the answer of the job in flight for a card is
// taken).
struct SettingsViewState {
  SettingsState settings;
  std::map<size_t, std::pair<bool, std::string>> config_test_results;
  std::map<size_t, uint64_t> config_tests_running;
  std::map<size_t, Result<std::vector<std::string>>> model_lists;
  std::map<size_t, uint64_t> model_list_fetching;
};

}  // namespace vorrel
