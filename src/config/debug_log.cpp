#include "config/debug_log.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"

namespace vorrel {

namespace {

// The log stays open between lines: a process that has run out of file descriptors
// can still say so. It is opened again when the data directory changes or the file
// went away.
struct OpenLog {
  std::mutex mu;
  std::filesystem::path path;
  std::FILE* file = nullptr;
};

OpenLog& open_log() {
  static auto* log = new OpenLog;  // never destroyed: threads may log while the process exits
  return *log;
}

}  // namespace

void debug_log(std::string_view message) {
  auto path = data_dir() / "debug.log";
  std::string line = "[" + format_local_time("%H:%M:%S%.3f") + "] ";
  // Messages quote what other programs sent; the log stays UTF-8 text.
  if (is_valid_utf8(message)) {
    line += message;
  } else {
    line += utf8_lossy(message);
  }
  line += '\n';
  OpenLog& log = open_log();
  std::lock_guard lock(log.mu);
  std::error_code ec;
  if (log.file && (log.path != path || !std::filesystem::is_regular_file(path, ec))) {
    std::fclose(log.file);
    log.file = nullptr;
  }
  if (!log.file) {
    // Not inherited by child processes.
    log.file = std::fopen(path.c_str(), "abe");
    if (!log.file) return;
    // Unbuffered, so each line goes out in one append.
    std::setvbuf(log.file, nullptr, _IONBF, 0);
    log.path = path;
  }
  std::fwrite(line.data(), 1, line.size(), log.file);
}

namespace {
struct Reporter {
  std::mutex mu;
  FailureReporter report;
};
Reporter& reporter() {
  static auto* r = new Reporter;  // never destroyed, as the log
  return *r;
}
}  // namespace

void set_failure_reporter(FailureReporter report) {
  Reporter& r = reporter();
  std::lock_guard lock(r.mu);
  r.report = std::move(report);
}

void report_failure(std::string_view title, std::string_view text) {
  debug_log(text);
  Reporter& r = reporter();
  std::lock_guard lock(r.mu);
  if (r.report) r.report(std::string(title), std::string(text));
}

}  // namespace vorrel
