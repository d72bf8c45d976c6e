#pragma once
// The update check: once per start the download server's manifest is read and its
// version compared with the program's own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "base/error.h"

namespace vorrel {

// The download server's address without a trailing slash; a build setting
// (VORREL_UPDATE_BASE_URL) so that test builds never reach outside the machine.
inline constexpr std::string_view UPDATE_BASE_URL{VORREL_UPDATE_BASE_URL};
// The version of this build, from the project's version in CMake.
inline constexpr std::string_view BUILT_IN_VERSION{VORREL_VERSION};
inline constexpr std::chrono::milliseconds UPDATE_CHECK_TIMEOUT{8000};

struct ParsedVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const ParsedVersion&) const = default;
};

// "v1.2.3", " 1.2 ", "+1": one to three dot-separated unsigned 32-bit numbers after
// any number of leading "v"/"V"; none for anything else.
std::optional<ParsedVersion> parse_version(std::string_view text);

// Where the manifest is read from; the program uses the defaults, tests a loopback
// server and a short bound.
struct UpdateSource {
  std::string base_url{UPDATE_BASE_URL};
  std::chrono::milliseconds timeout = UPDATE_CHECK_TIMEOUT;
};

// The manifest when it names a newer version than the built-in one; none when it is
// not newer or its version does not parse; an error when it cannot be fetched or read.
Result<std::optional<VersionFile>> check_update(const UpdateSource& source = {});

// Thread body: one check, one UiMessage::UpdateAvailable, a repaint while visible.
void update_check_thread(UiSender tx, GuiContext& gui, SharedState& shared, UpdateSource source = {});

}  // namespace vorrel
