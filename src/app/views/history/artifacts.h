#pragma once
// What AI runs produced for an entry: the files its conversation's editing tools and
// command-line runs touched and the files in its working folder (newest first), and
// the body of the detail panel's 产物 tab. UI thread only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/views/history/history_state.h"
#include "db/item.h"

namespace vorrel {

struct AppState;
struct DetailViewState;

// The walk stops after the folder that brings the count of files to this.
inline constexpr size_t ARTIFACT_SCAN_LIMIT = 200;
// Entries read in one walk at most, whatever the folders hold or gain meanwhile.
inline constexpr size_t ARTIFACT_WALK_ENTRY_LIMIT = 20000;
// The raw-view kind of an entry's text artifact.
inline constexpr uint8_t TEXT_ARTIFACT_VIEW = 2;

// Files under `dir`, newest first (a stable sort: equal times keep the walk's order).
// Links are followed only to places inside `dir`; "transcript.json" is never listed;
// unreadable folders and entries are skipped.
std::vector<std::string> list_files_recursive(const std::filesystem::path& dir);

// Appends `path` (joined onto `base` when relative) unless the list has the same text.
void push_unique_path(std::vector<std::string>& list, const std::filesystem::path& base, const std::string& path);

// The entry's artifact files, computed once and then taken from the cache.
std::vector<std::string> item_artifact_files(AppState& app, const ClipItem& entry);

// The body of the 产物 tab. Sets `copy` when the user asks to copy the text.
void detail_artifacts(AppState& app, DetailViewState& view, const std::optional<std::string>& text,
                      const ClipItem& entry, bool& copy, const std::vector<std::string>& files,
                      const std::filesystem::path& workspace);

}  // namespace vorrel
