#include "platform/support/x11_clients.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/support/x11_probe.h"

namespace vorrel::test {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> xclip_set(platform::Clipboard& clip, const std::string& target, const std::string& data) {
  // A killed earlier owner may still be listed, and the new one may get its window
  // id; its loss and the new claim are then two changes.
  uint32_t changes_before = clip.sequence_number();
  uint64_t before = clipboard_owner();
  auto p = std::make_unique<ChildProcess>(
      std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, data);
  bool owns = p->started() && wait_until(
                                  [&] {
                                    uint64_t now = clipboard_owner();
                                    return now != 0 && (now != before || clip.sequence_number() - changes_before >= 2);
                                  },
                                  10s);
  if (!owns) ADD_FAILURE() << "xclip never took the clipboard";
  return p;
}

std::optional<std::string> xclip_get(const std::string& target) {
  return run_output({"xclip", "-o", "-selection", "clipboard", "-t", target});
}

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run_output(std::move(args)).has_value();
}

KeyRecorder::KeyRecorder() : proc_({VORREL_KEY_RECORDER}, {}, true) {
  // Generous: the machine is shared with other builds.
  ready_ = wait_until([&] { return proc_.poll_output().find('\n') != std::string::npos; }, 60s);
  std::istringstream in(proc_.output());
  std::string word;
  in >> word >> window_;
}

std::vector<std::string> KeyRecorder::lines() {
  std::vector<std::string> out;
  std::istringstream in(proc_.poll_output());
  std::string line;
  std::getline(in, line);  // "ready <id>"
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool KeyRecorder::wait_lines(size_t n) {
  return wait_until([&] { return lines().size() >= n; });
}

}  // namespace vorrel::test
