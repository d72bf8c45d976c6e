// Linked into every Windows test program: see crash_exit_win32.h.
#include "platform/win32/crash_exit_win32.h"

namespace {

const bool installed = (vorrel::test::end_on_crash(), true);

}  // namespace
