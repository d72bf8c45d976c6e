/*
 * Plays the key hook as a loop that works through queued events while test threads wait for the
 * outcome. Each pass first asks the handlers whether the grabs are wanted, then takes at most one
 * event, so a key is judged by a fresh answer. Counters under one mutex tell settle() and
 * deliver() when their own request has been served.
 */
#include "platform/fake/keyhook_fake.h"

#include <algorithm>

namespace vorrel::platform::fake {

Result<void> FakeKeyHook::run(const std::vector<GrabKey>& k, const KeyHookHandlers& h) {
  keys = k;
  if (!fail_with.empty()) return fail(fail_with);
  if (script) {
    if (h.on_ready) h.on_ready();
    script(h);
    return {};
  }
  std::unique_lock lk(mu_);
  // Running before ready, as the desktop's: what comes once it said so is handled.
  running_ = true;
  lk.unlock();
  if (h.on_ready) h.on_ready();
  lk.lock();
  // Read before wanted() is asked: a settle() that arrives during the call is not counted as
  // answered by it. If asked_ goes from 4 to 5 meanwhile, done_ becomes 4 and the wait below falls
  // through to another pass.
  while (!stopped_) {
    // The handlers run unlocked, as the desktop's run on their own thread.
    const uint64_t asked = asked_;
    woken_ = false;
    lk.unlock();
    const bool wanted = h.wanted && h.wanted();
    lk.lock();
    grabbing_ = wanted;
    done_ = std::max(done_, asked);
    cv_.notify_all();
    if (!events_.empty()) {
      Event e = events_.front();
      events_.pop_front();
      const bool taken = e.kind == Event::Kind::Key && grabbing_ && grabbed(e.press);
      lk.unlock();
      KeyDecision d = KeyDecision::Pass;
      if (taken && h.on_key) d = h.on_key(e.press);
      if (e.kind == Event::Kind::Button && h.on_button) h.on_button(e.button, e.at);
      if (e.kind == Event::Kind::Front && h.on_active_change) h.on_active_change();
      lk.lock();
      // A press that was not grabbed also ends here, since its decision stayed Pass without on_key
      // being asked.
      if (e.kind == Event::Kind::Key && d == KeyDecision::Pass) arrived_.emplace_back(e.press.key, e.press.ctrl);
      ++handled_;
      cv_.notify_all();
      continue;
    }
    cv_.wait(lk, [&] { return stopped_ || woken_ || asked_ != asked || !events_.empty(); });
  }
  running_ = false;
  grabbing_ = false;  // the grabs never outlive the run
  // Keys still queued at the stop reach the application undecided; their deliver() calls return
  // because running_ is now false.
  for (const Event& e : events_) {
    if (e.kind == Event::Kind::Key) arrived_.emplace_back(e.press.key, e.press.ctrl);
  }
  events_.clear();
  cv_.notify_all();
  return {};
}

void FakeKeyHook::wake() {
  ++wakes;
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

bool FakeKeyHook::settle(std::chrono::milliseconds bound) {
  ++settles;
  std::unique_lock lk(mu_);
  if (!running_) return false;
  const uint64_t mine = ++asked_;
  cv_.notify_all();
  // The second test tells an answered request from a run that ended while this one waited.
  return cv_.wait_for(lk, bound, [&] { return done_ >= mine || !running_; }) && done_ >= mine;
}

void FakeKeyHook::stop() {
  ++stops;
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool FakeKeyHook::grabbed(const GrabbedPress& p) const {
  // A grab without needs_ctrl matches with or without Ctrl; one with it needs Ctrl held.
  return std::any_of(keys.begin(), keys.end(),
                     [&](const GrabKey& g) { return g.key == p.key && (p.ctrl || !g.needs_ctrl); });
}

void FakeKeyHook::deliver(Event e) {
  std::unique_lock lk(mu_);
  if (!running_) {
    if (e.kind == Event::Kind::Key) arrived_.emplace_back(e.press.key, e.press.ctrl);
    return;
  }
  events_.push_back(e);
  // Events are handled in queue order, so the count reaching this number means this very event is
  // done.
  const uint64_t mine = ++queued_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return handled_ >= mine || !running_; });
}

void FakeKeyHook::type(uint32_t key, bool ctrl, bool own) {
  Event e;
  e.press = GrabbedPress{key, ctrl, own};
  deliver(e);
}

void FakeKeyHook::click(int button, Point at) {
  Event e;
  e.kind = Event::Kind::Button;
  e.button = button;
  e.at = at;
  deliver(e);
}

void FakeKeyHook::activate_other() {
  Event e;
  e.kind = Event::Kind::Front;
  deliver(e);
}

std::vector<std::pair<uint32_t, bool>> FakeKeyHook::arrived() {
  std::lock_guard lk(mu_);
  return arrived_;
}

bool FakeKeyHook::grabbing() {
  std::lock_guard lk(mu_);
  return grabbing_;
}

}  // namespace vorrel::platform::fake
