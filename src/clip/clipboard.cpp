#include "clip/clipboard.h"

#include <thread>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/trace.h"
#include "platform/memory.h"

namespace vorrel {

using platform::ClipFormat;

namespace {

// Repeats `attempt` while the clipboard is held by someone else, as the clipboard
// library does; any other failure ends it at once.
template <class F>
auto with_open_retries(F&& attempt) -> decltype(attempt()) {
  auto start = std::chrono::steady_clock::now();
  auto result = attempt();
  for (int tried = 1; tried < CLIPBOARD_OPEN_ATTEMPTS && !result && platform::is_clipboard_open_error(result.error()) &&
                      std::chrono::steady_clock::now() - start < CLIPBOARD_RETRY_BUDGET;
       ++tried) {
    std::this_thread::sleep_for(CLIPBOARD_RETRY_DELAY);
    result = attempt();
  }
  return result;
}

bool picture_available(platform::Clipboard& cb) {
  return cb.is_format_available(ClipFormat::Png) || cb.is_format_available(ClipFormat::DibV5) ||
         cb.is_format_available(ClipFormat::Dib);
}

std::string utf16le_bytes(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// The clipboard library's picture data: PNG when offered, else the 124-byte-header
// bitmap, with retries while someone else holds the clipboard. Only the bytes: the
// decoding comes after the read, on the finisher's thread, since decoding beside the
// transfer (a decoder and the encoder's threads) made the transfer itself up to three
// times as long on a busy machine, and the owner may be gone by the end of it.
Result<RawPicture> library_picture_data(platform::Clipboard& cb) {
  ClipFormat format = cb.is_format_available(ClipFormat::Png) ? ClipFormat::Png : ClipFormat::DibV5;
  auto bytes = with_open_retries([&] { return cb.get_data(format, MAX_CLIP_IMAGE_BYTES); });
  if (!bytes) return fail(bytes.error());
  return RawPicture{format, std::move(*bytes)};
}

Result<RawPicture> plain_bitmap_data(platform::Clipboard& cb) {
  auto dib = cb.get_data(ClipFormat::Dib, MAX_CLIP_IMAGE_BYTES);
  if (!dib) return fail(dib.error());
  return RawPicture{ClipFormat::Dib, std::move(*dib)};
}

Result<RgbaImage> decode_picture(const RawPicture& raw) {
  return raw.format == ClipFormat::Png ? decode_image(raw.bytes) : decode_dib(raw.bytes);
}

// One read of one change: each step notes why an offered format could not be had.
struct ChangeReader {
  platform::Clipboard& cb;
  uint32_t change;
  ClipRead out;

  void note(const Error& e) {
    if (!out.gave_up && platform::is_clipboard_open_error(e)) out.gave_up = e;
  }
  bool offered(ClipFormat f) {
    auto r = cb.format_offered(f);
    if (!r) note(r.error());
    return r && *r;
  }
  bool still() { return cb.sequence_number() == change; }

  // The text step, the last one: nothing when it gives no text.
  ClipRead text() {
    if (!offered(ClipFormat::UnicodeText)) return out;
    auto got = cb.get_hashed_text(MAX_CLIP_TEXT_BYTES);
    if (!still()) return ClipRead{};
    if (!got) {
      note(got.error());
      return out;
    }
    std::string& text = got->text;
    size_t length = text.size();
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.empty()) return out;
    // A backend that passes the owner's bytes on may give invalid UTF-8: the entry
    // keeps valid text, each bad sequence as U+FFFD.
    bool valid = is_valid_utf8(text);
    if (!valid) make_valid_utf8(text);
    if (text.size() != length || !valid) got->sha256 = sha256_hex(text);
    return {ClipText{std::move(text), std::move(got->sha256)}, out.gave_up};
  }
};

std::optional<std::vector<std::string>> files_if_any(platform::Clipboard& cb) {
  if (!cb.is_format_available(ClipFormat::Files)) return std::nullopt;
  auto paths = read_clipboard_files(cb);
  if (!paths || paths->empty()) return std::nullopt;
  return std::move(*paths);
}

std::optional<std::string> text_if_any(platform::Clipboard& cb) {
  auto text = read_clipboard_text(cb);
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<std::vector<std::string>> read_clipboard_files(platform::Clipboard& cb) {
  auto block = cb.get_data(ClipFormat::Files, MAX_CLIP_FILES_BYTES);
  if (!block) return fail(block.error());
  return parse_file_drop(*block);
}

Result<std::string> read_clipboard_text(platform::Clipboard& cb) { return cb.get_text(MAX_CLIP_TEXT_BYTES); }

Result<RgbaImage> read_clipboard_image(platform::Clipboard& cb) {
  if (auto raw = library_picture_data(cb)) {
    if (auto img = decode_picture(*raw)) return img;
  }
  auto dib = plain_bitmap_data(cb);
  if (!dib) return fail(dib.error());
  return decode_picture(*dib);
}

ClipTake take_clipboard_change(platform::Clipboard& cb, uint32_t change) {
  ChangeReader r{cb, change, {}};
  auto changed = [] { return ClipTake{}; };
  if (r.offered(ClipFormat::Files)) {
    auto paths = read_clipboard_files(cb);
    if (!r.still()) return changed();
    if (!paths) r.note(paths.error());
    if (paths && !paths->empty()) {
      std::string hash = sha256_hex(join(*paths, "\n"));
      return {{ClipFiles{std::move(*paths), std::move(hash)}, std::nullopt}, std::nullopt};
    }
  }
  if (!r.still()) return changed();
  if (r.offered(ClipFormat::Png) || r.offered(ClipFormat::DibV5) || r.offered(ClipFormat::Dib)) {
    auto raw = library_picture_data(cb);
    if (!raw) raw = plain_bitmap_data(cb);
    if (!r.still()) return changed();
    // The data is ours now: what a later owner puts on the clipboard no longer
    // touches this capture.
    if (raw) {
      trace_stamp("clip_picture_read", static_cast<int64_t>(raw->bytes.size()));
      return {r.out, std::move(*raw)};
    }
    r.note(raw.error());
  }
  if (!r.still()) return changed();
  return {r.text(), std::nullopt};
}

ClipRead finish_clipboard_take(platform::Clipboard& cb, uint32_t change, ClipTake take) {
  if (!take.picture) return std::move(take.read);
  ChangeReader r{cb, change, std::move(take.read)};
  // A PNG is decoded and encoded in one go; a bitmap is decoded first.
  ClipImageOfPng pic{fail("不支持的图片格式"), false};
  auto decode_then_encode = [&pic](const RawPicture& raw) {
    if (raw.format == ClipFormat::Png) {
      pic = encode_clip_image_of_png(raw.bytes);
    } else if (auto img = decode_dib(raw.bytes)) {
      pic = {encode_clip_image(*img), true};
    } else {
      pic = {fail(img.error()), false};
    }
  };
  // The transfer's buffer serves the next picture's read.
  auto done_with_bytes = [&take] {
    platform::keep_spare_buffer(std::move(take.picture->bytes));
    take.picture.reset();
  };
  decode_then_encode(*take.picture);
  // Library data that does not decode: the plain bitmap, as read_clipboard_image
  // does; only while the clipboard still holds this change.
  if (!pic.decoded && take.picture->format != ClipFormat::Dib) {
    done_with_bytes();
    if (!r.still()) return ClipRead{};
    auto dib = plain_bitmap_data(cb);
    if (!r.still()) return ClipRead{};
    if (dib)
      decode_then_encode(*dib);
    else
      pic = {fail(dib.error()), false};
  }
  if (take.picture) done_with_bytes();  // its bytes are not needed any more
  if (!pic.decoded) {
    r.note(pic.encoded.error());
  } else if (auto& enc = pic.encoded) {
    trace_stamp("clip_picture_encoded", static_cast<int64_t>(enc->png.size()));
    std::string hash = sha256_hex(enc->png);
    trace_stamp("clip_picture_hashed");
    return {ClipImage{std::move(enc->png), std::move(enc->thumb_png), std::move(hash)}, r.out.gave_up};
  }
  // No picture came of it: the text, as the read goes on to the text step.
  if (!r.still()) return ClipRead{};
  return r.text();
}

ClipRead read_clipboard_change(platform::Clipboard& cb, uint32_t change) {
  ClipRead read = finish_clipboard_take(cb, change, take_clipboard_change(cb, change));
  // No later read is due: a buffer kept for one would only hold memory.
  platform::drop_spare_buffer();
  return read;
}

std::optional<ClipContent> read_clipboard(platform::Clipboard& cb) {
  return read_clipboard_change(cb, cb.sequence_number()).content;
}

std::optional<std::string> clipboard_preview_text(platform::Clipboard& cb) {
  if (auto paths = files_if_any(cb)) return join(*paths, "\n");
  if (picture_available(cb)) return "[图片]";
  if (!cb.is_format_available(ClipFormat::UnicodeText)) return std::nullopt;
  return text_if_any(cb);
}

Result<std::string> write_clipboard(platform::Clipboard& cb, ItemKind kind, const std::string& content,
                                    const std::optional<std::string>& image_path) {
  switch (kind) {
    case ItemKind::Text: {
      std::string bytes = utf16le_bytes(utf8_to_utf16(content));
      bytes.append(2, '\0');
      auto ok = with_open_retries([&] { return cb.set_data({{ClipFormat::UnicodeText, bytes}}); });
      if (!ok) return fail(ok.error());
      return sha256_hex(content);
    }
    case ItemKind::Image: {
      if (!image_path) return fail("缺少图片文件");
      auto file = read_file(*image_path, MAX_CLIP_IMAGE_BYTES);
      if (!file) return fail(file.error());
      auto img = decode_image(*file);
      if (!img) return fail(img.error());
      auto png = encode_png(*img);
      if (!png) return fail(png.error());
      std::string dib = encode_dibv5(*img);
      auto ok = with_open_retries([&] { return cb.set_data({{ClipFormat::Png, *png}, {ClipFormat::DibV5, dib}}); });
      if (!ok) return fail(ok.error());
      return sha256_hex(*file);
    }
    case ItemKind::Files: {
      std::vector<std::string> paths;
      for (auto& line : split_lines(content))
        if (!line.empty()) paths.push_back(std::move(line));
      auto ok = cb.set_data({{ClipFormat::Files, build_file_drop(paths)}});
      if (!ok) return fail(ok.error());
      // What the listener computes when this list comes back, so the program
      // recognises its own copy.
      return sha256_hex(join(paths, "\n"));
    }
  }
  return fail("未知的条目类型");
}

}  // namespace vorrel
