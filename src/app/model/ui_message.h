#pragma once
// What background threads report to the user-interface thread on the ui_channel.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/api/balance.h"
#include "ai/session/events.h"
#include "base/channel.h"
#include "config/config.h"
#include "config/tasks.h"
#include "db/item.h"

namespace vorrel {

// The update manifest.
struct VersionFile {
  std::string version;
  std::string notes;
  bool operator==(const VersionFile&) const = default;
};

namespace ui_message {
struct Toast {
  std::string text;
};
struct TouchedFile {
  int64_t item_id = 0;
  std::string path;
};
struct ToggleMonitor {};
struct RuleHit {
  std::string rule;
  AiTask task;
  ClipItem item;
};
struct RunFinished {
  std::string task_name;
  ClipItem item;
  int64_t item_id = 0;
  Result<RunOutcome> result;
  // The configuration the run used (none: a command-line program's own).
  std::optional<ModelConfig> model;
};
struct SessionId {
  int64_t item_id = 0;
  std::string session_id;
  uint64_t session = 0;  // see run_event_relay
};
struct Session {
  int64_t item_id = 0;
  SessionEvent event;
  uint64_t session = 0;  // see run_event_relay
};
struct SessionFinal {
  int64_t item_id = 0;
  Result<RunOutcome> result;
  uint64_t session = 0;
};
struct FollowupReply {
  int64_t item_id = 0;
  bool is_error = false;
  std::string text;
};
struct SessionExited {
  int64_t item_id = 0;
  std::string text;
  uint64_t session = 0;  // see run_event_relay
};
// The settings jobs of a model card: its index and the job's serial, by which an
// answer for a card that is gone (deleted, or a newer job started) is known.
struct ConfigTestResult {
  size_t index = 0;
  Result<std::string> result;
  uint64_t job = 0;
};
struct ModelList {
  size_t index = 0;
  Result<std::vector<std::string>> result;
  uint64_t job = 0;
};
struct BalanceResult {
  std::string config_name;
  Result<Balance> result;
};
struct UpdateAvailable {
  Result<std::optional<VersionFile>> result;
};
}  // namespace ui_message

using UiMessage =
    std::variant<ui_message::Toast, ui_message::TouchedFile, ui_message::ToggleMonitor, ui_message::RuleHit,
                 ui_message::RunFinished, ui_message::SessionId, ui_message::Session, ui_message::SessionFinal,
                 ui_message::FollowupReply, ui_message::SessionExited, ui_message::ConfigTestResult,
                 ui_message::ModelList, ui_message::BalanceResult, ui_message::UpdateAvailable>;

using UiSender = Sender<UiMessage>;

// The GUI toolkit's handle through which any thread asks for a repaint. The shell
// supplies the real one; tests count requests.
struct GuiContext {
  virtual ~GuiContext() = default;
  virtual void request_repaint() = 0;
};

}  // namespace vorrel
