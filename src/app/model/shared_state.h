#pragma once
// The one record that the user-interface thread and the background threads share.
// Every field is behind its own lock or is a single atomic. No code holds two locks
// at once, except `rules` and then `rule_cooldowns` for rule matching.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/locked.h"
#include "base/time.h"
#include "clip/rules.h"
#include "config/config.h"
#include "db/db.h"
#include "platform/input.h"

namespace vorrel {

namespace nav_key {
struct Up {
  bool operator==(const Up&) const = default;
};
struct Down {
  bool operator==(const Down&) const = default;
};
struct Right {
  bool operator==(const Right&) const = default;
};
struct Left {
  bool operator==(const Left&) const = default;
};
struct Enter {
  bool operator==(const Enter&) const = default;
};
struct Esc {
  bool operator==(const Esc&) const = default;
};
struct PasteNth {
  uint8_t n = 1;  // 1 to 9
  bool operator==(const PasteNth&) const = default;
};
}  // namespace nav_key

// A key that keyboard navigation swallowed, for the user-interface thread to apply.
using NavKey = std::variant<nav_key::Up, nav_key::Down, nav_key::Right, nav_key::Left, nav_key::Enter, nav_key::Esc,
                            nav_key::PasteNth>;

// The hash of one of the program's own clipboard writes, with the time it was made.
struct SelfCopiedHash {
  std::string hash;
  MonoClock::time_point at;
};

// An own-write hash whose capture has not come back within this time is dropped, so
// that a lost echo cannot swallow the user's next copy of the same content.
inline constexpr std::chrono::seconds SELF_COPY_TTL{5};

struct SharedState {
  // Initial values from the loaded settings and the opened store; the rules are
  // compiled here.
  SharedState(const Config& config, Db store);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  Locked<std::vector<SelfCopiedHash>> self_copied_hashes;
  Locked<std::vector<NavKey>> nav_keys;
  Locked<std::vector<CompiledRule>> rules;
  Locked<std::optional<std::string>> pending_rule_task;
  Locked<Db> db;
  std::atomic<int64_t> max_items{0};
  std::atomic<int64_t> running_runs{0};
  // A rule hit was dropped because a run was in progress and the user was told; falls
  // back once no run is left.
  std::atomic<bool> busy_rule_hit_told{false};
  std::atomic<int64_t> last_item_id{0};
  std::atomic<int64_t> quick_deadline_ms{0};
  std::atomic<int64_t> quick_timeout_ms{0};
  std::atomic<uintptr_t> nav_target_window{0};
  Locked<RuleCooldowns> rule_cooldowns;
  std::atomic<bool> history_changed{false};
  std::atomic<bool> visible{true};
  // Held while the window is shown or hidden and while a frame reads the window's
  // state back into `visible`: a frame's stale read stored after a show would end the
  // navigation the show started.
  std::mutex visibility_mu;
  // Where the last show put the window (screen pixels; under visibility_mu). While the
  // window manager takes a shown window on it reports another place for a moment (its
  // new frame's, 0,0), which the quick popup must not keep as the place to return to.
  std::optional<platform::Rect> shown_rect;
  std::atomic<bool> no_activate{false};
  std::atomic<bool> monitoring{false};
  std::atomic<bool> quick_mode{false};
  std::atomic<bool> nav_opened{false};
  std::atomic<bool> kb_nav{false};
  std::atomic<bool> nav_active{false};
  std::atomic<bool> accept_web_tasks{false};
  // Native dialogs of the program open now (a file dialog), and when the last one
  // closed (steady clock, ms): the clicks that belong to one do not hide the window.
  std::atomic<int> native_dialogs{0};
  std::atomic<int64_t> native_dialog_closed_ms{0};
  // Set by tray_thread while it runs: wakes it to show a change of `monitoring` or
  // `running_runs`.
  Locked<std::function<void()>> tray_waker;
};

// Config.quick_timeout (seconds, 32-bit float) in milliseconds: the product is taken in
// float; NaN gives 0, out-of-range products saturate, others truncate toward zero.
int64_t quick_timeout_to_ms(float seconds);

// Config.max_items as the signed count the store prunes to.
int64_t max_items_value(uint64_t max_items);

// Copies the settings that threads need into the shared record and recompiles the
// rules; leaves `monitoring` alone. Takes each lock by itself.
void apply_config_to_shared(SharedState& shared, const Config& config);

// One run or follow-up turn more / fewer in progress; a decrement at 0 leaves 0.
void increment_running_runs(SharedState& shared);
void decrement_running_runs(SharedState& shared);
// These and the two above wake the tray when the value changes.
void set_running_runs(SharedState& shared, int64_t runs);
void set_monitoring(SharedState& shared, bool on);
void wake_tray(SharedState& shared);

// Records the hash that one of the program's own clipboard writes returned.
void push_self_copied_hash(SharedState& shared, std::string hash, MonoClock::time_point now = MonoClock::now());

// Drops expired own-write hashes, then removes the first one equal to `hash`; true
// when one was removed (the capture is the program's own write).
bool take_self_copied_hash(SharedState& shared, std::string_view hash, MonoClock::time_point now = MonoClock::now());

}  // namespace vorrel
