#pragma once
// The data directory and the paths of the files in it. Every function recomputes
// what it needs on each call and may be called from any thread.
#include <cstdint>
#include <filesystem>

namespace vorrel {

// VORREL_DATA_DIR when set and not empty (unchanged), else the roaming app-data
// folder (or "." when it cannot be had) joined with "Vorrel". Creates "images" and
// "images/thumbs" inside it on every call, ignoring failures; never fails.
std::filesystem::path data_dir();

// The thumbnail of a picture: its folder (or "."), "thumbs", its file name.
std::filesystem::path thumb_path(const std::filesystem::path& image);

// data_dir()/workspace/<id>; nothing is created.
std::filesystem::path workspace_dir(int64_t item_id);

// data_dir()/transcripts/<id>.json; nothing is created.
std::filesystem::path transcript_path(int64_t item_id);

}  // namespace vorrel
