#include "platform/x11/present_x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cstring>

#include "base/log.h"

namespace vorrel::platform::x11 {

namespace {

constexpr bool HOST_LSB_FIRST = std::endian::native == std::endian::little;

int bits_per_pixel_for_depth(Display* dpy, int depth) {
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &n);
  int bpp = 0;
  for (int i = 0; formats && i < n; ++i) {
    if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
  }
  if (formats) XFree(formats);
  return bpp;
}

// XDestroyImage frees the data (and, for Xlib's own images, obdata) with the image:
// ours belong to the segment or to a vector.
void destroy_image_struct(XImage* image) {
  image->data = nullptr;
  image->obdata = nullptr;
  XDestroyImage(image);
}

}  // namespace

Result<FrameFormat> frame_format_for(const VisualFacts& v) {
  if (v.visual_class != TrueColor) return fail("窗口的视觉类型不是 TrueColor");
  if (v.depth != 24 && v.depth != 32)
    return fail("窗口的颜色深度为 " + std::to_string(v.depth) + " 位（只支持 24 和 32 位）");
  if (v.bits_per_pixel != 32) return fail("窗口的像素占 " + std::to_string(v.bits_per_pixel) + " 位（只支持 32 位）");
  if (v.red_mask != 0xff0000 || v.green_mask != 0xff00 || v.blue_mask != 0xff)
    return fail("窗口的颜色通道排列不受支持");
  FrameFormat f;
  f.set_bits = v.depth == 32 ? 0xff000000u : 0;
  f.native_byte_order = v.server_lsb_first == HOST_LSB_FIRST;
  return f;
}

FramePutter::FramePutter(Connection& conn, bool allow_shared_memory)
    : conn_(conn), shm_allowed_(allow_shared_memory && XShmQueryExtension(conn.dpy())) {}

FramePutter::~FramePutter() {
  if (conn_.dead()) {
    // The server is gone, and with it its attachment: only our side is left.
    if (shm_attached_) shmdt(shm_.shmaddr);
    if (image_) destroy_image_struct(image_);
    return;
  }
  ErrorTrap trap(conn_.dpy());
  drop_image();
  if (gc_) XFreeGC(conn_.dpy(), gc_);
  trap.finish();
}

void FramePutter::refuse_once(const std::string& why) {
  if (why == last_refusal_) return;
  last_refusal_ = why;
  log_error("窗口画面未绘制: " + why);
}

bool FramePutter::check_window(::Window w) {
  if (w == checked_window_) return window_ok_;
  Display* dpy = conn_.dpy();
  drop_image();
  if (gc_) XFreeGC(dpy, gc_);
  gc_ = nullptr;
  window_ok_ = false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, w, &attrs) || !attrs.visual) {
    checked_window_ = 0;  // asked again with the next frame
    refuse_once("无法读取窗口的属性");
    return false;
  }
  checked_window_ = w;
  VisualFacts v;
  v.visual_class = attrs.visual->c_class;
  v.depth = attrs.depth;
  v.bits_per_pixel = bits_per_pixel_for_depth(dpy, attrs.depth);
  v.red_mask = attrs.visual->red_mask;
  v.green_mask = attrs.visual->green_mask;
  v.blue_mask = attrs.visual->blue_mask;
  v.server_lsb_first = ImageByteOrder(dpy) == LSBFirst;
  auto format = frame_format_for(v);
  if (!format) {
    refuse_once(format.error().full_text());
    return false;
  }
  format_ = *format;
  visual_ = attrs.visual;
  depth_ = attrs.depth;
  gc_ = XCreateGC(dpy, w, 0, nullptr);
  window_ok_ = gc_ != nullptr;
  return window_ok_;
}

bool FramePutter::make_shared_image(int32_t width, int32_t height) {
  Display* dpy = conn_.dpy();
  XImage* img = XShmCreateImage(dpy, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!img) return false;
  const size_t bytes = static_cast<size_t>(img->bytes_per_line) * static_cast<size_t>(height);
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* addr = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
  if (addr == reinterpret_cast<void*>(-1)) {
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    destroy_image_struct(img);
    return false;  // this size only: a smaller frame may still fit
  }
  shm_.shmid = id;
  shm_.shmaddr = img->data = static_cast<char*>(addr);
  shm_.readOnly = True;
  int code = 0;
  {
    ErrorTrap trap(dpy);
    XShmAttach(dpy, &shm_);
    code = trap.finish();
  }
  // Both sides hold the segment now (or the server never will): it goes with the last
  // detach, so not even a crash leaves it behind.
  shmctl(id, IPC_RMID, nullptr);
  if (code != 0) {
    shmdt(addr);
    destroy_image_struct(img);
    // A server on another machine (or in another IPC namespace) says it has the
    // extension but cannot reach our memory.
    shm_allowed_ = false;
    log_error("X 服务器无法读取共享内存，窗口画面改由连接传送");
    return false;
  }
  shm_attached_ = true;
  image_ = img;
  ++stats_.segments_made;
  stats_.shm_id = id;
  return true;
}

bool FramePutter::make_image(int32_t width, int32_t height) {
  if (image_ && image_->width == width && image_->height == height) return true;
  drop_image();
  if (shm_allowed_ && format_.native_byte_order && make_shared_image(width, height)) return true;
  words_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  image_ = XCreateImage(conn_.dpy(), visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                        reinterpret_cast<char*>(words_.data()), static_cast<unsigned>(width),
                        static_cast<unsigned>(height), 32, width * 4);
  if (!image_) {
    words_ = {};
    return false;
  }
  // Our words' order; Xlib swaps them for a server of the other order.
  image_->byte_order = HOST_LSB_FIRST ? LSBFirst : MSBFirst;
  return true;
}

void FramePutter::drop_image() {
  if (!image_) return;
  if (shm_attached_) {
    // Only ever after a put the server has finished (every put waits for it).
    XShmDetach(conn_.dpy(), &shm_);
    shmdt(shm_.shmaddr);
    shm_attached_ = false;
    stats_.shm_id = -1;
  }
  destroy_image_struct(image_);
  image_ = nullptr;
  words_ = {};
}

bool FramePutter::send(::Window w) {
  const auto width = static_cast<unsigned>(image_->width), height = static_cast<unsigned>(image_->height);
  if (shm_attached_) return XShmPutImage(conn_.dpy(), w, gc_, image_, 0, 0, 0, 0, width, height, False) != 0;
  XPutImage(conn_.dpy(), w, gc_, image_, 0, 0, 0, 0, width, height);
  return true;
}

void FramePutter::put(::Window w, const uint32_t* pixels, int32_t width, int32_t height) {
  if (conn_.dead() || !w || !pixels || width <= 0 || height <= 0) return;
  ErrorTrap trap(conn_.dpy());
  if (!check_window(w) || !make_image(width, height)) {
    ++stats_.refused;
    return;
  }
  auto* rows = reinterpret_cast<unsigned char*>(image_->data);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  for (int32_t y = 0; y < height; ++y) {
    const uint32_t* src = pixels + static_cast<size_t>(y) * static_cast<size_t>(width);
    auto* dst =
        reinterpret_cast<uint32_t*>(rows + static_cast<size_t>(y) * static_cast<size_t>(image_->bytes_per_line));
    if (format_.set_bits == 0) {
      std::memcpy(dst, src, row_bytes);
    } else {
      for (int32_t x = 0; x < width; ++x) dst[x] = src[x] | format_.set_bits;
    }
  }
  const bool sent = send(w);
  // The round trip also means the server has read the segment: it may take the next
  // frame.
  const int code = trap.finish();
  if (!sent || code != 0) {
    ++stats_.refused;
    refuse_once("X 服务器拒绝了画面（错误 " + std::to_string(code) + "）");
    return;
  }
  stats_.shared_memory = shm_attached_;
  ++stats_.frames;
}

void FramePutter::put_again(::Window w) {
  if (conn_.dead() || !image_ || w != checked_window_ || !window_ok_) return;
  ErrorTrap trap(conn_.dpy());
  const bool sent = send(w);
  if (trap.finish() == 0 && sent) ++stats_.put_again;
}

}  // namespace vorrel::platform::x11
