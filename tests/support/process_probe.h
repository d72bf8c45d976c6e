#pragma once
// Whether a process the test knows only by its id still runs, on every system.
namespace vorrel::test {

// False once the process has ended (also while only its exit is left for its
// parent to collect), or when no process has that id.
bool process_running(long pid);

}  // namespace vorrel::test
