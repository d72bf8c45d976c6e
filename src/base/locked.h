#pragma once
#include <mutex>
#include <utility>

namespace vorrel {

// A value behind its own mutex.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    explicit Guard(Locked& l) : lock_(l.mu_), value_(&l.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(*this); }

  // Runs `f` on the value while holding the lock; gives what `f` gives.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace vorrel
