#pragma once
// Reading the system clipboard into one ClipContent, and putting a history entry
// back on it. Keeps no state; may be called from any thread (reads run on the
// listener thread and the UI thread, writes on the UI thread).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clip/clip_content.h"
#include "clip/image.h"
#include "db/item.h"
#include "platform/clipboard.h"

namespace vorrel {

// What one read takes at most; larger data fails that read cleanly.
inline constexpr uint64_t MAX_CLIP_TEXT_BYTES = 64ull << 20;    // UTF-16 bytes
inline constexpr uint64_t MAX_CLIP_FILES_BYTES = 16ull << 20;   // the file-drop block
inline constexpr uint64_t MAX_CLIP_IMAGE_BYTES = 512ull << 20;  // PNG or bitmap data, an image file

// The picture read and the text and picture writes try to open the clipboard this
// often, this far apart, while another program holds it; the file and text reads
// and the file-list write try once.
inline constexpr int CLIPBOARD_OPEN_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds CLIPBOARD_RETRY_DELAY{5};
// No new attempt starts after this long: a backend whose busy answer itself takes
// long (an owner that does not answer) must not hold up the UI or the listener for
// six of its time-outs.
inline constexpr std::chrono::milliseconds CLIPBOARD_RETRY_BUDGET{150};

// A file list, else a picture, else text; none when nothing usable is there. Every
// error is dropped and the next format tried.
std::optional<ClipContent> read_clipboard(platform::Clipboard& cb);

struct ClipRead {
  std::optional<ClipContent> content;
  // Why an offered format could not be had, when the read found nothing for that
  // reason (the owner did not answer in time); none when there was nothing to take.
  std::optional<Error> gave_up;
};

// read_clipboard for the change whose sequence number is `change`: it stops with
// nothing as soon as the clipboard has changed since, so that what a later owner
// (this program's own write, say) holds is never taken as this change's content.
// The same as finish_clipboard_take after take_clipboard_change.
ClipRead read_clipboard_change(platform::Clipboard& cb, uint32_t change);

// A picture's data as the clipboard gave it: Png, DibV5 or Dib bytes.
struct RawPicture {
  platform::ClipFormat format = platform::ClipFormat::Png;
  std::string bytes;
};

// What a read of one change takes off the clipboard while it is current: a finished
// read, or a picture whose decoding, encoding and thumbnail are still to do.
struct ClipTake {
  ClipRead read;
  std::optional<RawPicture> picture;
};

// The part of read_clipboard_change that needs the owner: every transfer, but no
// picture decoding; nothing when the clipboard changed meanwhile.
ClipTake take_clipboard_change(platform::Clipboard& cb, uint32_t change);

// The rest, on any thread: a picture decoded, encoded and hashed. Only when the
// picture gives nothing does it go back to the clipboard, as the read would (the
// plain bitmap, then the text), and only while the clipboard still holds `change`.
// The picture's buffer is then kept for the next picture's read
// (platform::keep_spare_buffer): the caller drops it once no read is due soon.
ClipRead finish_clipboard_take(platform::Clipboard& cb, uint32_t change, ClipTake take);

// The paths of the file list, in clipboard order.
Result<std::vector<std::string>> read_clipboard_files(platform::Clipboard& cb);

// The Unicode text up to its first NUL.
Result<std::string> read_clipboard_text(platform::Clipboard& cb);

// The picture: PNG, else the 124-byte-header bitmap (both with retries), else the
// plain bitmap in one attempt.
Result<RgbaImage> read_clipboard_image(platform::Clipboard& cb);

// A cheap text form of the clipboard for a preview: the paths joined by "\n",
// "[图片]" for a picture (not decoded), else the text; none when nothing usable.
std::optional<std::string> clipboard_preview_text(platform::Clipboard& cb);

// Puts an entry on the clipboard: the text, the picture of `image_path`, or the
// content's non-empty lines as a file list. Gives the content hash that reading the
// clipboard back yields for it, which callers keep to recognise their own copy.
Result<std::string> write_clipboard(platform::Clipboard& cb, ItemKind kind, const std::string& content,
                                    const std::optional<std::string>& image_path);

}  // namespace vorrel
