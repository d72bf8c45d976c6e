#pragma once
// Native open and save file dialogs.
//
// Called on the user-interface thread, which each call blocks until the user answers
// (the window is not drawn meanwhile; the dialog is kept above it). A backend whose
// toolkit runs on another thread shows the dialog there and hands the answer back;
// a dialog that cannot be shown (no toolkit, or its thread does not take the dialog
// within a few seconds) is an error, never an endless wait.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorrel::platform {

// One file type of a dialog: "JSON 文件" for {"json"} (extensions without the dot,
// matched in any case).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

struct FileDialogOptions {
  std::string title;                 // empty: no title
  std::optional<FileFilter> filter;  // none: every file
  std::string proposed_name;         // save: the name offered at first
  bool operator==(const FileDialogOptions&) const = default;
};

// What a dialog gives: the path, or none when the user cancelled.
using FileChoice = Result<std::optional<std::filesystem::path>>;

struct FileDialog {
  virtual ~FileDialog() = default;
  // A file the user picked.
  virtual FileChoice open_file(const FileDialogOptions& options) = 0;
  // Where the user chose to save; a name typed without an extension gets the filter's
  // first one.
  virtual FileChoice save_file(const FileDialogOptions& options) = 0;
};

// `chosen` with the filter's first extension added when its name has none.
inline std::filesystem::path with_filter_extension(std::filesystem::path chosen,
                                                   const std::optional<FileFilter>& filter) {
  if (!filter || filter->extensions.empty() || chosen.filename().empty() || chosen.has_extension()) return chosen;
  chosen += "." + filter->extensions.front();
  return chosen;
}

}  // namespace vorrel::platform
