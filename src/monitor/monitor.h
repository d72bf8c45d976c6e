#pragma once
// Watching the clipboard and the left mouse button for the rest of the program:
// every clipboard change is read and sent on the clip channel, every left-button
// press anywhere on the click channel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/error.h"
#include "base/thread.h"
#include "clip/clip_content.h"
#include "clip/clipboard.h"
#include "platform/clipboard.h"
#include "platform/input.h"

namespace vorrel {

// One left-button press, and whether the pointer was outside the main window when it
// went down (true when that is not known). The watcher handles the press a moment
// later: by then a click on a title-bar button may have moved or resized the window
// away from the pointer, and the press must not count as one outside.
struct ClickEvent {
  bool outside = true;
};

// The wait after a clipboard-update notification before the clipboard is read, so
// that the owner has finished offering its formats.
inline constexpr uint32_t CLIP_SETTLE_DELAY_MS = 30;

// Put into every synthetic key event of the program's own Ctrl+V; the keyboard
// navigation hook lets events carrying it pass untouched.
inline constexpr uint32_t SYNTHETIC_INPUT_MARKER = 0x564F524C;  // "VORL"

// A process-wide place for at most one sending end. Its lock is held only for one
// send or one replacement, and no other lock is taken meanwhile.
template <class T>
class SenderSlot {
 public:
  // Drops the sender already there, if any, and keeps `tx`.
  void replace(Sender<T> tx) {
    std::lock_guard lk(mu_);
    sender_ = std::move(tx);
  }
  // Sends when a sender is there; a value nobody receives is dropped.
  void send(T value) {
    std::lock_guard lk(mu_);
    if (sender_) sender_->send(std::move(value));
  }
  void clear() {
    std::lock_guard lk(mu_);
    sender_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<Sender<T>> sender_;
};

SenderSlot<ClipContent>& clip_sender_slot();
SenderSlot<ClickEvent>& click_sender_slot();

// How many captures, and how many of their bytes, may wait for the consumer.
struct ClipQueueBound {
  size_t captures = 64;
  uint64_t bytes = uint64_t{256} << 20;  // some twenty 4K screenshots
};

// The bytes a capture holds while it waits.
uint64_t clip_bytes(const ClipContent& clip);

// The channel the listener sends its captures on, bounded from its making: copies
// read before the consumer runs (the first instants of the program) wait within the
// bound too, and at the bound the listener waits for room; none is dropped.
std::pair<Sender<ClipContent>, Receiver<ClipContent>> make_clip_channel(const ClipQueueBound& bound = {});

// Keeps `tx` in clip_sender_slot and starts clip_listener_thread on `cb`. The thread
// ends once cb.stop() was called; `cb` must outlive the returned handle. Failing to
// start the thread is fatal to the caller.
Result<Thread> start_clipboard_monitor(Sender<ClipContent> tx, platform::Clipboard& cb);

// Thread body: handles every clipboard-update notification of `cb` on this thread
// until the notification source ends. A source that cannot be set up is reported on
// the standard error stream, and then nothing is captured.
void clip_listener_thread(platform::Clipboard& cb);

// How many captures, and how many of their bytes, may wait to be finished.
struct CaptureBounds {
  size_t captures = 64;
  uint64_t bytes = uint64_t{1} << 30;  // twenty 4K screenshots are some 300 MB
};

// Finishes the listener's captures on a thread of its own, in the order of the
// copies: decoding, encoding and thumbnailing a big picture takes long, and the
// listener must meanwhile be free to read the next copy while its owner still holds
// it. That thread, and the ones it starts, run below the listener's priority, so that
// on a busy machine the reads go first. A capture that needs no finishing is sent at
// once when nothing waits before it. Every capture read is sent, however long the
// finishing takes; the captures waiting are bounded (their number and bytes): at the
// bound the listener waits for room before it reads the next copy, which its owner
// usually still holds, and says so in the debug log. After big work the free memory
// goes back to the system once no capture has come for RELEASE_AFTER_IDLE; the last
// picture's buffer, kept for the next one's read, SPARE_HOLD after that.
class CaptureFinisher {
 public:
  static constexpr std::chrono::milliseconds RELEASE_AFTER_IDLE{300};
  static constexpr std::chrono::milliseconds SPARE_HOLD{5000};
  using Bounds = CaptureBounds;

  // `cb` must outlive the object; it is only read again when a picture gives nothing.
  explicit CaptureFinisher(platform::Clipboard& cb, Bounds bounds = {});
  // Finishes and sends what waits, then ends the thread.
  ~CaptureFinisher();
  CaptureFinisher(const CaptureFinisher&) = delete;
  CaptureFinisher& operator=(const CaptureFinisher&) = delete;

  // The listener's thread; `change` is the sequence number the take belongs to.
  // Waits while the bound is reached.
  void submit(uint32_t change, ClipTake take);
  // Waits until there is room for one more capture; the listener's thread, before a
  // read. Logs once each time the bound is met.
  void wait_for_room();
  // How many times the bound was met (the listener waited), for tests and the log.
  uint64_t full_count() const;
  // How many times the free memory was given back after big work, for tests.
  uint64_t release_count() const { return releases_.load(); }

 private:
  struct Pending {
    uint32_t change;
    ClipTake take;
    bool finish;  // false: only a reminder to release memory later
    uint64_t bytes;
  };
  void run(Receiver<Pending> rx);
  void done_with(uint64_t bytes);
  void release_free_memory();

  platform::Clipboard& cb_;
  const Bounds bounds_;
  std::optional<Sender<Pending>> tx_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  size_t waiting_ = 0;
  uint64_t waiting_bytes_ = 0;
  uint64_t full_ = 0;
  std::atomic<uint64_t> releases_{0};
  Thread thread_;
};

// One clipboard-update notification, on the listener thread: waits
// CLIP_SETTLE_DELAY_MS, skips a sequence number equal to `last_clip_sequence` (which
// starts at 0, so an unwatchable clipboard is never read), reads the clipboard and
// sends what it holds through clip_sender_slot. Capture goes on while paused: the
// consumer drops what it does not want. A copy whose owner never handed its data
// over is logged to the debug log. With a finisher, a picture is finished there and
// the listener returns once its data is in; without one, all on this thread.
void handle_clipboard_update(platform::Clipboard& cb, uint32_t& last_clip_sequence);
void handle_clipboard_update(platform::Clipboard& cb, uint32_t& last_clip_sequence, CaptureFinisher& finisher);

// Keeps `tx` in click_sender_slot and starts mouse_hook_thread on `input`. The thread
// ends once input.stop() was called; `input` must outlive the returned handle.
// Failing to start the thread is fatal to the caller.
Result<Thread> start_mouse_hook(Sender<ClickEvent> tx, platform::Input& input);

// Thread body: runs the global mouse hook, sending one ClickEvent through
// click_sender_slot per left-button press, until the hook ends. A hook that cannot
// be installed is reported on the standard error stream.
void mouse_hook_thread(platform::Input& input);

// True when the cursor is outside the main window (its right and bottom edges are
// outside); false when it is inside, and when the cursor or the window cannot be had.
bool cursor_outside_main_window(platform::Input& input);

}  // namespace vorrel
