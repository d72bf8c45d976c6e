#pragma once
// Child processes for the desktop tests (xclip, xdotool, our own X clients): started
// with piped standard streams, always stopped when the object goes.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorrel::test {

class ChildProcess {
 public:
  // Starts `argv` (looked up in PATH). `input` is written to its standard input,
  // which is then closed; standard output is collected when `capture` is set,
  // standard error is dropped.
  ChildProcess(std::vector<std::string> argv, const std::string& input = {}, bool capture = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Waits for the exit, reading the output meanwhile; the exit status, none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& output() const { return output_; }
  // Reads what the child wrote so far without waiting.
  const std::string& poll_output();
  void signal(int sig);
  void stop();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// Runs a command to its end; its standard output, none when it failed or hung.
std::optional<std::string> run_output(std::vector<std::string> argv, const std::string& input = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until `cond` holds (see eventually); false when `timeout` passed.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vorrel::test

#include "support/eventually.h"

template <class Cond>
bool vorrel::test::wait_until(Cond cond, std::chrono::milliseconds timeout) {
  return eventually(std::move(cond), timeout);
}
