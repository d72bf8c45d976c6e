#pragma once
// Multi-producer channel, unbounded unless its receiver bounds it. A send never
// blocks on an unbounded channel; it is dropped (and reports false) once the receiver
// is gone. The receiver sees the end (nullopt) when every sender is gone and the queue
// is empty.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace vorrel {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  // The bound, when the receiver set one: senders wait on `room` while it is reached.
  std::condition_variable room;
  size_t max_values = std::numeric_limits<size_t>::max();
  uint64_t max_weight = std::numeric_limits<uint64_t>::max();
  std::function<uint64_t(const T&)> weigh;
  uint64_t weight = 0;  // of the queued values, by `weigh`

  bool has_room() const { return queue.size() < max_values && weight < max_weight; }
  uint64_t weight_of(const T& v) const { return weigh ? weigh(v) : 0; }
  // Caller holds `mu`.
  void taken(const T& v) {
    weight -= weight_of(v);
    room.notify_all();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      core_ = o.core_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped) or this sender is empty.
  // On a bounded channel, waits while the bound is reached, until the receiver takes
  // a value or is gone.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::unique_lock lk(core_->mu);
      core_->room.wait(lk, [&] { return !core_->receiver_alive || core_->has_room(); });
      if (!core_->receiver_alive) return false;
      core_->weight += core_->weight_of(value);
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return true;
  }
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lk(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks for the next value; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop_locked();
  }
  // The same, and nullopt as soon as `stop` is requested, even with values queued:
  // what was sent to a stopped worker is not acted on.
  std::optional<T> recv(const std::stop_token& stop) {
    if (!core_) return std::nullopt;
    // Made before the lock is taken: a stop already requested runs it at once.
    std::stop_callback wake(stop, [core = core_.get()] {
      std::lock_guard lk(core->mu);
      core->cv.notify_all();
    });
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0 || stop.stop_requested(); });
    if (stop.stop_requested()) return std::nullopt;
    return pop_locked();
  }
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lk(core_->mu);
    return pop_locked();
  }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->cv.wait_for(lk, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop_locked();
  }
  // Everything queued right now, in order.
  std::vector<T> drain() {
    std::vector<T> out;
    if (!core_) return out;
    std::lock_guard lk(core_->mu);
    while (!core_->queue.empty()) {
      out.push_back(std::move(core_->queue.front()));
      core_->queue.pop_front();
    }
    core_->weight = 0;
    core_->room.notify_all();
    return out;
  }
  // Bounds the queue from now on: a send waits while `max_values` values are queued,
  // or values that weigh `max_weight` in all by `weigh` (a value heavier than that
  // still passes when the queue is lighter), so that a slow receiver holds its
  // senders back instead of letting the queue grow. Nothing is dropped.
  void bound(size_t max_values, uint64_t max_weight = std::numeric_limits<uint64_t>::max(),
             std::function<uint64_t(const T&)> weigh = {}) {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->max_values = max_values;
    core_->max_weight = max_weight;
    core_->weigh = std::move(weigh);
    core_->weight = 0;
    for (const T& v : core_->queue) core_->weight += core_->weight_of(v);
    core_->room.notify_all();
  }
  // True when every sender is gone (queued values may remain).
  bool senders_gone() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return core_->senders == 0;
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    core_->taken(v);
    return v;
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
      core_->room.notify_all();
    }
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace vorrel
