/*
 * Asks the system about a process id without disturbing the process; ids of zero or below count as
 * not running.
 */
#include "support/process_probe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <fstream>
#include <string>

namespace vorrel::test {

#ifdef _WIN32
bool process_running(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}
#else
bool process_running(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie still accepts signal 0, so state "Z" decides; an unreadable stat file counts as
  // running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_s, comm, state;
  return !(stat >> pid_s >> comm >> state && state == "Z");
}
#endif

}  // namespace vorrel::test
