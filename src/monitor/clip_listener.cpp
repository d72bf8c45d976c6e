#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "base/trace.h"
#include "clip/clipboard.h"
#include "config/debug_log.h"
#include "monitor/monitor.h"
#include "platform/memory.h"

namespace vorrel {

SenderSlot<ClipContent>& clip_sender_slot() {
  static SenderSlot<ClipContent> slot;
  return slot;
}

uint64_t clip_bytes(const ClipContent& clip) {
  struct Size {
    uint64_t operator()(const ClipText& t) const { return t.text.size(); }
    uint64_t operator()(const ClipImage& i) const { return i.png.size() + i.thumb_png.size(); }
    uint64_t operator()(const ClipFiles& f) const {
      uint64_t n = 0;
      for (const std::string& p : f.paths) n += p.size();
      return n;
    }
  };
  return std::visit(Size{}, clip);
}

std::pair<Sender<ClipContent>, Receiver<ClipContent>> make_clip_channel(const ClipQueueBound& bound) {
  auto channel = make_channel<ClipContent>();
  channel.second.bound(bound.captures, bound.bytes, clip_bytes);
  return channel;
}

namespace {

// Sends a finished read, or logs why a copy was given up.
void deliver(ClipRead read) {
  if (!read.content) {
    if (read.gave_up) debug_log("剪贴板所有者未交出内容，已放弃这次复制: " + read.gave_up->full_text());
    return;
  }
  clip_sender_slot().send(std::move(*read.content));
}

// The bytes a capture holds while it waits.
uint64_t bytes_of(const ClipTake& take) {
  if (take.picture) return take.picture->bytes.size();
  const auto* text = take.read.content ? std::get_if<ClipText>(&*take.read.content) : nullptr;
  return text ? text->text.size() : 0;
}

// A capture after which the allocator holds a lot of freed memory.
bool big(const ClipTake& take) {
  constexpr size_t BIG_BYTES = size_t{1} << 20;
  return bytes_of(take) >= BIG_BYTES;
}

// The change to read, or none when this notification brings nothing new.
std::optional<uint32_t> settled_change(platform::Clipboard& cb, uint32_t& last_clip_sequence) {
  std::this_thread::sleep_for(std::chrono::milliseconds(CLIP_SETTLE_DELAY_MS));
  trace_stamp("clip_settled");
  uint32_t seq = cb.sequence_number();
  if (seq == last_clip_sequence) return std::nullopt;
  last_clip_sequence = seq;
  return seq;
}

}  // namespace

CaptureFinisher::CaptureFinisher(platform::Clipboard& cb, Bounds bounds) : cb_(cb), bounds_(bounds) {
  auto [tx, rx] = make_channel<Pending>();
  auto started = spawn_thread("clip_finisher", [this, rx = std::move(rx)]() mutable { run(std::move(rx)); });
  if (started) {
    thread_ = std::move(*started);
    tx_ = std::move(tx);
  } else {
    // No thread: submit finishes on the listener's thread.
    log_error("剪贴板图片在监听线程上完成: " + started.error().full_text());
  }
}

CaptureFinisher::~CaptureFinisher() {
  tx_.reset();
  thread_.join();
}

void CaptureFinisher::wait_for_room() {
  std::unique_lock lock(mu_);
  auto has_room = [&] { return waiting_ < bounds_.captures && waiting_bytes_ < bounds_.bytes; };
  if (has_room()) return;
  ++full_;
  debug_log("剪贴板内容等待处理的已有 " + std::to_string(waiting_) + " 项（" + std::to_string(waiting_bytes_ >> 20) +
            " MB），下一次复制在其中一项处理完后再读取");
  room_.wait(lock, has_room);
}

uint64_t CaptureFinisher::full_count() const {
  std::lock_guard lock(mu_);
  return full_;
}

void CaptureFinisher::done_with(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    --waiting_;
    waiting_bytes_ -= bytes;
  }
  room_.notify_all();
}

void CaptureFinisher::release_free_memory() {
  platform::release_free_memory();
  ++releases_;
}

void CaptureFinisher::submit(uint32_t change, ClipTake take) {
  bool was_big = big(take);
  if (!tx_) {
    deliver(finish_clipboard_take(cb_, change, std::move(take)));
    platform::drop_spare_buffer();  // nothing here to drop it later
    if (was_big) release_free_memory();
    return;
  }
  const uint64_t bytes = bytes_of(take);
  {
    std::unique_lock lock(mu_);
    if (!take.picture && waiting_ == 0) {
      lock.unlock();
      deliver(std::move(take.read));
      // Only to release the memory a while later.
      if (was_big) tx_->send(Pending{change, {}, false, 0});
      return;
    }
    ++waiting_;
    waiting_bytes_ += bytes;
  }
  tx_->send(Pending{change, std::move(take), true, bytes});
  // The next copy is read only once there is room for it.
  wait_for_room();
}

void CaptureFinisher::run(Receiver<Pending> rx) {
  // What idle time brings next: after big work the free memory goes back, then the
  // kept picture buffer.
  enum class Due { Nothing, Release, SpareDrop } due = Due::Nothing;
  for (;;) {
    std::optional<Pending> next;
    if (due == Due::Nothing)
      next = rx.recv();
    else
      next = rx.recv_for(due == Due::Release ? RELEASE_AFTER_IDLE : SPARE_HOLD - RELEASE_AFTER_IDLE);
    if (!next) {
      if (due == Due::Nothing) break;  // every sender is gone
      if (due == Due::Release) {
        // Idle after big work: the consumer has stored and dropped the capture by now.
        release_free_memory();
        due = Due::SpareDrop;
      } else {
        platform::drop_spare_buffer();
        due = Due::Nothing;
      }
      continue;
    }
    // A reminder comes only after big work; any picture leaves its buffer kept.
    if (!next->finish || big(next->take) || next->take.picture) due = Due::Release;
    if (!next->finish) continue;
    deliver(finish_clipboard_take(cb_, next->change, std::move(next->take)));
    // Only now may the listener send on its own: this capture is out before it.
    done_with(next->bytes);
  }
  platform::drop_spare_buffer();
}

void handle_clipboard_update(platform::Clipboard& cb, uint32_t& last_clip_sequence) {
  auto change = settled_change(cb, last_clip_sequence);
  // Read before the slot's lock is taken: the lock is held only for the send. The
  // read belongs to this change: a later one (our own write, say) is read on its own
  // notification and checked against what it really holds.
  if (change) deliver(read_clipboard_change(cb, *change));
}

void handle_clipboard_update(platform::Clipboard& cb, uint32_t& last_clip_sequence, CaptureFinisher& finisher) {
  auto change = settled_change(cb, last_clip_sequence);
  if (change) finisher.submit(*change, take_clipboard_change(cb, *change));
}

void clip_listener_thread(platform::Clipboard& cb) {
  platform::tune_allocator();
  uint32_t last_clip_sequence = 0;
  CaptureFinisher finisher(cb);
  auto ended = cb.run_change_loop([&] { handle_clipboard_update(cb, last_clip_sequence, finisher); });
  if (!ended) std::fprintf(stderr, "创建监听窗口失败: %s\n", ended.error().full_text().c_str());
}

Result<Thread> start_clipboard_monitor(Sender<ClipContent> tx, platform::Clipboard& cb) {
  clip_sender_slot().replace(std::move(tx));
  return spawn_thread("clip_listener_thread", [&cb] { clip_listener_thread(cb); });
}

}  // namespace vorrel
