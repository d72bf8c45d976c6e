#include "clip/capture.h"

#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/trace.h"
#include "clip/clipboard.h"
#include "config/debug_log.h"
#include "config/paths.h"

namespace vorrel {

namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Writes the picture and its thumbnail unless they are there already; fails when the
// picture itself cannot be written.
Result<void> write_picture(const fs::path& png_path, const ClipImage& image) {
  if (!file_exists(png_path)) {
    if (auto written = write_file_atomic(png_path, image.png); !written) return written;
  }
  fs::path thumb = thumb_path(png_path);
  if (!file_exists(thumb)) {
    std::error_code ec;
    fs::create_directories(thumb.parent_path(), ec);
    // Ignored: the thumbnail is made again from the picture when it is shown.
    (void)write_file_atomic(thumb, image.thumb_png);
  }
  return {};
}

// A capture that is not stored is lost for good (a full disk, no file descriptors
// left): logged, and told to the user on the desktop and in the window.
void log_store_failure(const Error& e) {
  report_failure("剪贴板内容未能保存", Error::wrap("剪贴板内容未能保存", e).full_text());
}

std::vector<std::string_view> split_at_lf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

ClipItem transient_item(const ClipContent& clip) {
  ClipItem item;
  if (auto* t = std::get_if<ClipText>(&clip)) {
    item.kind = ItemKind::Text;
    item.content = t->text;
  } else if (std::holds_alternative<ClipImage>(clip)) {
    item.kind = ItemKind::Image;
  } else {
    item.kind = ItemKind::Files;
    item.content = join(std::get<ClipFiles>(clip).paths, "\n");
  }
  return item;
}

std::optional<ClipItem> clipboard_as_item(platform::Clipboard& cb) {
  auto clip = read_clipboard(cb);
  if (!clip) return std::nullopt;
  return transient_item(*clip);
}

namespace {

// Stores `item`, made from `clip` (its text maybe already taken over), and its picture.
std::optional<ClipItem> store_item(HistoryStore store, ClipItem item, const ClipContent& clip) {
  item.hash = clip_hash(clip);
  item.created_at = unix_now_secs();
  const auto* image = std::get_if<ClipImage>(&clip);
  fs::path png_path;
  if (image) {
    png_path = data_dir() / "images" / (item.hash + ".png");
    if (auto written = write_picture(png_path, *image); !written) {
      log_store_failure(written.error());
      return std::nullopt;
    }
    trace_stamp("clip_files_written");
    item.image_path = path_text(png_path);
  }

  bool stored_before = false;
  {
    auto db = store.db.lock();
    auto stored = db->in_transaction([&]() -> Result<void> {
      stored_before = db->find_id_by_hash(item.hash).has_value();
      if (auto r = db->insert_item(item); !r) return r;
      // The new entry is kept even when the old ones cannot be pruned now.
      if (auto r = db->prune_items(store.max_items.load()); !r) debug_log(r.error().full_text());
      item.id = db->find_id_by_hash(item.hash).value_or(0);
      return {};
    });
    if (!stored) {
      log_store_failure(stored.error());
      return std::nullopt;
    }
  }
  trace_stamp("clip_committed");

  // Deleting the last entry of this picture on another thread, between the write above
  // and the insert, removes the file; put it back for the entry that now refers to it.
  if (image && item.id != 0) log_if_failed("图片文件写回失败", write_picture(png_path, *image));
  if (!stored_before && item.id != 0) {
    std::error_code ec;
    fs::remove_all(workspace_dir(item.id), ec);
  }
  store.history_changed.store(true);
  return item;
}

}  // namespace

std::optional<ClipItem> store_clip(HistoryStore store, const ClipContent& clip) {
  return store_item(store, transient_item(clip), clip);
}

std::optional<ClipItem> store_clip(HistoryStore store, ClipContent&& clip) {
  auto* t = std::get_if<ClipText>(&clip);
  if (!t) return store_item(store, transient_item(clip), clip);
  // A text of megabytes is not copied once more (into fresh memory, whose pages cost
  // more than the copy): the entry takes it over.
  ClipItem item;
  item.kind = ItemKind::Text;
  item.content = std::move(t->text);
  return store_item(store, std::move(item), clip);
}

TaskKind item_file_kind(const ClipItem& item) {
  switch (item.kind) {
    case ItemKind::Text:
      return TaskKind::Text;
    case ItemKind::Image:
      return TaskKind::Image;
    case ItemKind::Files:
      break;
  }
  auto paths = split_at_lf(item.content);
  for (auto p : paths) {
    if (ends_with_ignore_ascii_case(p, ".pdf")) return TaskKind::Pdf;
  }
  for (auto p : paths) {
    if (is_image_path(p)) return TaskKind::Image;
  }
  return TaskKind::File;
}

}  // namespace vorrel
