#include "platform/x11/injected_x11.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/x11/display_x11.h"

namespace vorrel::platform::x11 {

namespace {

using namespace std::chrono_literals;

struct Note {
  unsigned keycode;
  bool press;
  Clock::time_point at;
};

// A note whose event never came back (the server was lost, or nothing listened) is
// dropped after this, so it cannot match a later key of someone else. Events come
// back within milliseconds.
constexpr auto NOTE_LIFETIME = 2s;
constexpr size_t MAX_NOTES = 256;

std::mutex mu;
std::deque<Note> notes;

void expire(Clock::time_point now) {
  while (!notes.empty() && (now - notes.front().at > NOTE_LIFETIME || notes.size() > MAX_NOTES)) notes.pop_front();
}

}  // namespace

void note_injected_key(unsigned keycode, bool press) {
  std::lock_guard lk(mu);
  auto now = Clock::now();
  notes.push_back({keycode, press, now});
  expire(now);
}

bool take_injected_key(unsigned keycode, bool press) {
  std::lock_guard lk(mu);
  expire(Clock::now());
  auto it =
      std::find_if(notes.begin(), notes.end(), [&](const Note& n) { return n.keycode == keycode && n.press == press; });
  if (it == notes.end()) return false;
  notes.erase(it);
  return true;
}

void clear_injected_keys() {
  std::lock_guard lk(mu);
  notes.clear();
}

}  // namespace vorrel::platform::x11
