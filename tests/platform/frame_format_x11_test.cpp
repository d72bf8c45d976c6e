// Which windows our 0x00RRGGBB frames can go to, and how.
#include <gtest/gtest.h>

#include <bit>

#include "platform/x11/present_x11.h"

namespace vorrel::platform::x11 {
namespace {

TEST(FrameFormat, TakesTrueColorOf24And32BitsAndRefusesTheRest) {
  // Expected byte orders are stated relative to the machine running the test, so the same rows
  // hold on either kind of host.
  constexpr bool lsb_host = std::endian::native == std::endian::little;
  struct Case {
    const char* what;
    VisualFacts visual;
    bool taken;
    // Our frames leave the top byte zero. On a 32-bit ARGB window that byte is alpha, and zero
    // would show as transparent, so 0xff000000 has to be set in each pixel; a 24-bit window needs
    // nothing.
    uint32_t set_bits;
    bool native_order;
  };
  // Fields a row leaves out keep the defaults of VisualFacts, which describe an accepted 24-bit
  // TrueColor visual, so each refused row shows just what differs.
  const Case cases[] = {
      {"24-bit TrueColor", {.server_lsb_first = lsb_host}, true, 0, true},
      {"32-bit ARGB: opaque alpha set", {.depth = 32, .server_lsb_first = lsb_host}, true, 0xff000000u, true},
      {"the server's other byte order", {.server_lsb_first = !lsb_host}, true, 0, false},
      {"8-bit palette", {.visual_class = PseudoColor, .depth = 8, .bits_per_pixel = 8}, false, 0, false},
      {"16-bit",
       {.depth = 16, .bits_per_pixel = 16, .red_mask = 0xf800, .green_mask = 0x7e0, .blue_mask = 0x1f},
       false,
       0,
       false},
      {"blue and red swapped", {.red_mask = 0xff, .blue_mask = 0xff0000}, false, 0, false},
      {"three bytes per pixel", {.bits_per_pixel = 24}, false, 0, false},
      {"30-bit deep colour",
       {.depth = 30, .red_mask = 0x3ff00000, .green_mask = 0xffc00, .blue_mask = 0x3ff},
       false,
       0,
       false},
      {"DirectColor", {.visual_class = DirectColor}, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = frame_format_for(c.visual);
    ASSERT_EQ(f.has_value(), c.taken);
    // A refused visual has no format to look into, but it must say why.
    if (!f) {
      EXPECT_FALSE(f.error().full_text().empty());
      continue;
    }
    EXPECT_EQ(f->set_bits, c.set_bits);
    EXPECT_EQ(f->native_byte_order, c.native_order);
  }
}

}  // namespace
}  // namespace vorrel::platform::x11
