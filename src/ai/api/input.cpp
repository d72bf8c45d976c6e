/*
 * Turns a clipboard entry and a task's prompt into what a model run takes: image bytes, file text,
 * folders and the expanded prompt. File entries arrive as text with one path per line, and the
 * line helpers pick out the paths that the loaders then read. Sizes are limited along the way, and
 * failures become messages for the user, except in load_item_images, which answers them with an
 * empty list.
 */
#include "ai/api/input.h"

#include <fmt/format.h>

#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "clip/image.h"
#include "config/presets.h"

namespace vorrel {

namespace {

std::string os_reason(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The lowest reason of a file error, without the path the message repeats.
std::string lowest_reason(const Error& e) { return e.causes.empty() ? e.message : e.causes.back(); }

// The picture goes through a decoded image in memory, and each half wraps its failure in its own
// message, so the user can tell a broken BMP from a failed conversion.
Result<std::string> bmp_to_png(std::string_view bmp) {
  auto img = decode_image(bmp);
  if (!img) return fail(Error::wrap("解码 BMP 失败", img.error()));
  auto png = encode_png(*img);
  if (!png) return fail(Error::wrap("BMP 转 PNG 失败", png.error()));
  return png;
}

}  // namespace

// The trimmed line is both tested and stored, so spaces around a path do no harm. Order and
// duplicates are kept.
std::vector<std::string> image_path_lines(std::string_view content) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(content)) {
    std::string_view t = trim_unicode(line);
    if (is_image_path(t)) out.emplace_back(t);
  }
  return out;
}

// Unlike image_path_lines this does not trim: a line of spaces counts as a path, and spaces at
// either end stay part of the name.
std::vector<std::string> file_path_lines(std::string_view content) {
  std::vector<std::string> out;
  for (auto& line : split_lines(content)) {
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// The line is tested untrimmed, so "a.PDF" matches but "a.pdf " with a trailing space does not.
std::optional<std::string> first_pdf_line(std::string_view content) {
  for (auto& line : split_lines(content)) {
    if (ends_with_ignore_ascii_case(line, ".pdf")) return std::move(line);
  }
  return std::nullopt;
}

// A path that ends in a separator has no file name, so the whole path is shown instead of an empty
// one.
std::string file_display_name(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty()) return utf8_lossy(path.string());
  return utf8_lossy(name.string());
}

// Two limits apply: a file over the byte limit is refused, while one within it but over the
// character limit is cut and flagged as truncated.
Result<TextFileForApi> read_text_file_for_api(const std::filesystem::path& path) {
  const std::string name = file_display_name(path);
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    // A missing file can be reported through the status alone, with no error code. One is filled
    // in so that the message still has a reason.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fail(Error::with_cause(fmt::format("无法访问文件「{}」", name), os_reason(ec)));
  }
  // Only a regular file has a meaningful size to test up front. If asking for it fails, the read
  // below goes ahead and reports its own error.
  if (std::filesystem::is_regular_file(st)) {
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > FILE_TEXT_MAX_BYTES) {
      return fail(fmt::format(
          "文件「{}」超过 1MB，API 方式无法整体发送；可把执行方式改为 Claude Code（由 agent 读取），或先截取需要的片段",
          name));
    }
  }
  auto bytes = read_file(path, FILE_TEXT_MAX_BYTES);
  if (!bytes) return fail(Error::with_cause(fmt::format("读取文件「{}」失败", name), lowest_reason(bytes.error())));
  if (!is_valid_utf8(*bytes)) {
    return fail(
        fmt::format("文件「{}」不是 UTF-8 文本，API 方式只能读取纯文本；图片用「图片」类型、PDF 用「PDF "
                    "文件」类型，其他二进制文件请把执行方式改为 "
                    "Claude Code",
                    name));
  }
  TextFileForApi out;
  // Decided before the text is moved out of `bytes`. A file of exactly the limit is kept whole and
  // not flagged.
  out.truncated = char_count(*bytes) > FILE_TEXT_LIMIT_CHARS;
  out.text = out.truncated ? cut_chars(*bytes, FILE_TEXT_LIMIT_CHARS) : std::move(*bytes);
  return out;
}

// All or nothing: the first file that cannot be read or converted fails the call, and a success
// holds at least one image, in the order of the lines.
Result<std::vector<std::string>> item_images(std::string_view content) {
  auto paths = image_path_lines(content);
  if (paths.empty()) return fail("条目中没有图像文件（支持 png / jpg / gif / bmp / webp）");
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto bytes = read_file(p, IMAGE_FILE_MAX_BYTES);
    if (!bytes) return fail(Error::with_cause(fmt::format("读取图片失败: {}", p), lowest_reason(bytes.error())));
    // BMP is not among the media types that requests name for images, so it is sent as PNG. The
    // choice goes by the extension; other files pass through as read.
    if (ends_with_ignore_ascii_case(p, ".bmp")) {
      auto png = bmp_to_png(*bytes);
      if (!png) return fail(png.error());
      out.push_back(std::move(*png));
    } else {
      out.push_back(std::move(*bytes));
    }
  }
  return out;
}

// For callers that can go on without pictures: an unreadable image gives an empty list, not an
// error. One bad file among three drops all three, since item_images fails as a whole.
std::vector<std::string> load_item_images(const EntryInput& item) {
  switch (item.kind) {
    case EntryInput::Kind::Text:
      return {};
    case EntryInput::Kind::Image: {
      if (!item.image_path) return {};
      auto bytes = read_file(*item.image_path, IMAGE_FILE_MAX_BYTES);
      if (!bytes) return {};
      return {std::move(*bytes)};
    }
    case EntryInput::Kind::Files: {
      auto images = item_images(item.content);
      if (!images) return {};
      return std::move(*images);
    }
  }
  return {};
}

// "/a/b.txt" gives "/a", and "/a/b/" first becomes "/a/b" and then also gives "/a". A bare "b.txt"
// gives an empty path, which is still a value, unlike the nullopt for "/".
std::optional<std::filesystem::path> parent_dir(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  if (!p.has_relative_path()) return std::nullopt;  // empty, or only a root
  if (!p.has_filename()) p = p.parent_path();       // "dir/" names the folder itself
  return p.parent_path();
}

// The result holds the folders of the entry's files, not the files. Two files in "/a" give "/a"
// twice, and a text entry gives none.
std::vector<std::filesystem::path> item_session_files(const EntryInput& item) {
  std::vector<std::filesystem::path> out;
  if (item.kind == EntryInput::Kind::Image && item.image_path) {
    if (auto d = parent_dir(*item.image_path)) out.push_back(*d);
  } else if (item.kind == EntryInput::Kind::Files) {
    for (const auto& line : file_path_lines(item.content)) {
      if (auto d = parent_dir(line)) out.push_back(*d);
    }
  }
  return out;
}

size_t prompt_limit_bytes(const std::optional<ModelConfig>& model) {
  if (model) {
    if (const ProviderPreset* p = find_preset(*model); p && p->max_prompt_bytes) return *p->max_prompt_bytes;
  }
  return PROMPT_MAX_BYTES;
}

// The size is judged from the lengths before anything is built, so a large value repeated many
// times never takes up the memory. With 100 bytes of prompt, two placeholders of 7 and a value of
// 50, the result is 100 - 14 + 100 = 186 bytes.
Result<std::string> expand_prompt(std::string_view prompt, std::string_view placeholder, std::string_view value,
                                  size_t limit) {
  if (replaced_size(prompt, placeholder, value.size(), limit)) return replace_all(prompt, placeholder, value);
  auto size = [](size_t bytes) {
    // 1048576 gives "1 MB" and 1048577 is written out in bytes; the first test keeps an empty
    // value from showing as "0 MB".
    if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MB", bytes >> 20);
    return fmt::format("{} 字节", bytes);
  };
  return fail(fmt::format("提示词展开后超过上限（{}），任务未运行：提示词 {}，含 {} 处 {}，每处代入 {}", size(limit),
                          size(prompt.size()), count_occurrences(prompt, placeholder), placeholder,
                          size(value.size())));
}

// An image prompt of nothing but white space counts as unset. Otherwise it is returned as written,
// untrimmed.
std::string image_prompt_or_prompt(const AiTask& task) {
  if (!trim_unicode(task.prompt_image).empty()) return task.prompt_image;
  return task.prompt;
}

}  // namespace vorrel
