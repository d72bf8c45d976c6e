// The desktop's factory gives the whole set of services.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/desktop.h"

namespace vorrel::platform {
namespace {

// Builds the desktop platform once on a real display and checks that none of the listed service
// pointers is null, without calling any service.
TEST(DesktopPlatform, EveryServiceIsThere) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run under scripts/with-xvfb)";
  auto d = make_platform([](const std::string&) {});
  ASSERT_TRUE(d) << d.error().full_text();
  const Platform& p = (*d)->services;
  // The casts give the list one element type. EXPECT_NE lets the loop go on after a null. A
  // service added to Platform is checked only once it is listed here.
  for (const void* s :
       {static_cast<const void*>(p.clipboard), static_cast<const void*>(p.input), static_cast<const void*>(p.notify),
        static_cast<const void*>(p.secret), static_cast<const void*>(p.window), static_cast<const void*>(p.hotkeys),
        static_cast<const void*>(p.key_hook), static_cast<const void*>(p.tray), static_cast<const void*>(p.instance),
        static_cast<const void*>(p.processes), static_cast<const void*>(p.integration),
        static_cast<const void*>(p.shell), static_cast<const void*>(p.file_dialog)}) {
    EXPECT_NE(s, nullptr);
  }
}

}  // namespace
}  // namespace vorrel::platform
