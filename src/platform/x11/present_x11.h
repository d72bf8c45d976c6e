#pragma once
// Frames of pixels put on a window that keeps no contents of its own (it has no GL,
// and the server keeps no backing store): through a MIT-SHM segment when the server
// can read our memory, else through the connection. Internal to the backend.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/x11/display_x11.h"
#include "platform/x11/window_x11.h"

namespace vorrel::platform::x11 {

// What decides how a window takes 0x00RRGGBB words.
struct VisualFacts {
  int visual_class = TrueColor;
  int depth = 24;
  int bits_per_pixel = 32;  // of the server's ZPixmap format for `depth`
  unsigned long red_mask = 0xff0000, green_mask = 0xff00, blue_mask = 0xff;
  bool server_lsb_first = true;  // the server's image byte order
};

struct FrameFormat {
  // Set in every word: the opaque alpha of a 32-bit visual (0 would be transparent).
  uint32_t set_bits = 0;
  // The server reads the words in this machine's byte order, so it can take them
  // straight from shared memory; otherwise Xlib swaps them on the way.
  bool native_byte_order = true;
};

// How frames go to a window of this visual; an error saying why when they cannot
// (another depth, a palette, other channel masks): drawing those would be garbage.
Result<FrameFormat> frame_format_for(const VisualFacts& v);

// One window's frames. All calls on the thread that holds the connection's lock.
class FramePutter {
 public:
  FramePutter(Connection& conn, bool allow_shared_memory);
  ~FramePutter();
  FramePutter(const FramePutter&) = delete;
  FramePutter& operator=(const FramePutter&) = delete;

  // Puts `width` x `height` words on `w` and keeps them. Returns once the server has
  // read them, so the memory can take the next frame.
  void put(::Window w, const uint32_t* pixels, int32_t width, int32_t height);
  // The kept frame again (the server lost the window's contents); nothing before the
  // first frame.
  void put_again(::Window w);
  const PresentStats& stats() const { return stats_; }

 private:
  bool check_window(::Window w);
  bool make_image(int32_t width, int32_t height);
  bool make_shared_image(int32_t width, int32_t height);
  void drop_image();
  bool send(::Window w);
  void refuse_once(const std::string& why);

  Connection& conn_;
  bool shm_allowed_;
  ::Window checked_window_ = 0;
  bool window_ok_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  FrameFormat format_;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;  // its data is the segment or `words_`
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  std::vector<uint32_t> words_;
  PresentStats stats_;
  std::string last_refusal_;
};

}  // namespace vorrel::platform::x11
