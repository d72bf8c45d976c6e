// The fakes' factory gives the whole set of services, and the set's owner ends the
// loops it adopted before the services go.
#include <gtest/gtest.h>

#include <atomic>

#include "base/thread.h"
#include "platform/fake/platform_fake.h"

namespace vorrel::platform {
namespace {

std::vector<const void*> every_service(const Platform& p) {
  return {p.clipboard, p.input,    p.notify,    p.secret,      p.window, p.hotkeys,    p.key_hook,
          p.tray,      p.instance, p.processes, p.integration, p.shell,  p.file_dialog};
}

TEST(FakePlatform, EveryServiceIsAFakeTheTestCanScript) {
  auto f = fake::make_fake_platform();
  for (const void* s : every_service(f->services)) EXPECT_NE(s, nullptr);
  EXPECT_EQ(f->services.file_dialog, &f->file_dialog);
  EXPECT_EQ(f->services.clipboard, &f->clipboard);
}

TEST(FakePlatform, GoingAwayEndsTheLoopsItAdopted) {
  auto f = fake::make_fake_platform();
  std::atomic<bool> ended{false};
  auto t = spawn_thread("clip_loop", [&ended, &clip = f->clipboard] {
    auto r = clip.run_change_loop([] {});
    ended = static_cast<bool>(r);
  });
  ASSERT_TRUE(t);
  f->adopt(std::move(*t));
  f.reset();
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace vorrel::platform
