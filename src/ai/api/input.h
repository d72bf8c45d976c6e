#pragma once
// An entry's files and pictures as model input: which lines name pictures or files,
// text files read for a request, picture bytes (BMP turned into PNG). Pure functions
// of their arguments and the file system; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/tasks.h"

namespace vorrel {

// What a model request reads of an entry: its text (for files, their paths one a
// line) and, for a picture, the file it is kept in.
struct EntryInput {
  enum class Kind : uint8_t { Text, Image, Files };
  Kind kind = Kind::Text;
  std::string content;
  std::optional<std::string> image_path;
};

inline constexpr const char* MSG_NO_IMAGE_FILE = "缺少图片文件";
inline constexpr const char* MSG_NOT_AN_IMAGE = "该条目不是图片";
inline constexpr const char* MSG_NO_PDF = "条目中未找到 PDF 文件";
inline constexpr const char* MSG_NO_FILE_PATHS = "条目中没有文件路径";

inline constexpr size_t FILE_TEXT_LIMIT_CHARS = 30000;
inline constexpr uint64_t FILE_TEXT_MAX_BYTES = 1048576;
// Most bytes of one picture file read for a request.
inline constexpr uint64_t IMAGE_FILE_MAX_BYTES = uint64_t{32} << 20;

struct TextFileForApi {
  std::string text;  // at most FILE_TEXT_LIMIT_CHARS characters
  bool truncated = false;
};

// The trimmed lines of an entry's content that name pictures.
std::vector<std::string> image_path_lines(std::string_view content);
// The non-empty lines, as written.
std::vector<std::string> file_path_lines(std::string_view content);
// The first line whose lower-case form ends with ".pdf" (as written).
std::optional<std::string> first_pdf_line(std::string_view content);

// The path's file name (invalid UTF-8 replaced), or the whole path without one.
std::string file_display_name(const std::filesystem::path& path);

Result<TextFileForApi> read_text_file_for_api(const std::filesystem::path& path);

// The pictures named by the content's lines, in line order; BMP files as PNG.
Result<std::vector<std::string>> item_images(std::string_view content);

// The entry's pictures, or none when anything fails.
std::vector<std::string> load_item_images(const EntryInput& item);

// The folders a session started on the entry may touch.
std::vector<std::filesystem::path> item_session_files(const EntryInput& item);

// The most bytes a run's prompt may have once its placeholders are filled in: a
// copy or file is put in for each placeholder, so a prompt that repeats one
// thousands of times would grow past any model's input (and the program's memory).
inline constexpr size_t PROMPT_MAX_BYTES = size_t{4} << 20;

// The bound of a prompt sent with the configuration: its preset's own input limit
// when it names one, else PROMPT_MAX_BYTES.
size_t prompt_limit_bytes(const std::optional<ModelConfig>& model);

// `prompt` with every `placeholder` replaced by `value` (as replace_all). The size is
// counted first: past `limit` the run fails with a user text, nothing built.
Result<std::string> expand_prompt(std::string_view prompt, std::string_view placeholder, std::string_view value,
                                  size_t limit);

// `prompt_image` when it is not blank (as stored), else `prompt`.
std::string image_prompt_or_prompt(const AiTask& task);

// The path without its last component; empty for a bare name, none for a root.
std::optional<std::filesystem::path> parent_dir(const std::filesystem::path& path);

}  // namespace vorrel
