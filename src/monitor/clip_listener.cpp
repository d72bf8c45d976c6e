#include <chrono>
#include <cstdio>
#include <thread>

#include "base/thread.h"
#include "clip/clipboard.h"
#include "config/debug_log.h"
#include "monitor/monitor.h"

namespace vorrel {

SenderSlot<ClipContent>& clip_sender_slot() {
  static SenderSlot<ClipContent> slot;
  return slot;
}

void handle_clipboard_update(platform::Clipboard& cb, uint32_t& last_clip_sequence) {
  std::this_thread::sleep_for(std::chrono::milliseconds(CLIP_SETTLE_DELAY_MS));
  uint32_t seq = cb.sequence_number();
  if (seq == last_clip_sequence) return;
  last_clip_sequence = seq;
  // Read before the slot's lock is taken: the lock is held only for the send. The
  // read belongs to this change: a later one (our own write, say) is read on its own
  // notification and checked against what it really holds.
  auto read = read_clipboard_change(cb, seq);
  if (!read.content) {
    if (read.gave_up) debug_log("剪贴板所有者未交出内容，已放弃这次复制: " + read.gave_up->full_text());
    return;
  }
  clip_sender_slot().send(std::move(*read.content));
}

void clip_listener_thread(platform::Clipboard& cb) {
  uint32_t last_clip_sequence = 0;
  auto ended = cb.run_change_loop([&] { handle_clipboard_update(cb, last_clip_sequence); });
  if (!ended) std::fprintf(stderr, "创建监听窗口失败: %s\n", ended.error().full_text().c_str());
}

Result<Thread> start_clipboard_monitor(Sender<ClipContent> tx, platform::Clipboard& cb) {
  clip_sender_slot().replace(std::move(tx));
  return spawn_thread("clip_listener_thread", [&cb] { clip_listener_thread(cb); });
}

}  // namespace vorrel
