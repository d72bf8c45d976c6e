#include "platform/win32/clipboard_win32.h"

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "platform/memory.h"
#include "platform/win32/message_loop_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

constexpr std::string_view NOT_OFFERED = "剪贴板中没有该格式";
constexpr std::string_view TOO_LARGE = "剪贴板数据过大";
constexpr size_t DROP_HEADER_SIZE = 20;

uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// The file list of a drop block ends inside it (an empty name after the last one),
// so that no reader of the block runs past its end; the number of names.
Result<size_t> check_file_drop(std::string_view block) {
  if (block.size() < DROP_HEADER_SIZE) return fail("文件列表数据过短");
  const uint32_t offset = get_u32(block.data());
  const bool wide = get_u32(block.data() + 16) != 0;
  if (offset < DROP_HEADER_SIZE || offset > block.size()) return fail("文件列表偏移无效");
  const size_t unit = wide ? 2 : 1;
  auto zero_at = [&](size_t at) { return block[at] == 0 && (!wide || block[at + 1] == 0); };
  size_t at = offset;
  for (size_t names = 0;; ++names) {
    if (at + unit > block.size()) return fail("文件列表没有结尾");
    if (zero_at(at)) return names;
    while (at + unit <= block.size() && !zero_at(at)) at += unit;
    at += unit;
  }
}

// A locked global block, unlocked when it goes.
class Locked {
 public:
  explicit Locked(HANDLE h) : h_(h), size_(GlobalSize(h)) {
    if (size_ > 0) data_ = static_cast<const char*>(GlobalLock(h));
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (data_) GlobalUnlock(h_);
  }
  // A block of no bytes needs no lock.
  bool ok() const { return size_ == 0 || data_ != nullptr; }
  std::string_view bytes() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

 private:
  HANDLE h_;
  SIZE_T size_;
  const char* data_ = nullptr;
};

// The clipboard open for one call, closed when it goes (a failed close is ignored).
class OpenClipboardScope {
 public:
  static Result<std::unique_ptr<OpenClipboardScope>> open() {
    if (!OpenClipboard(nullptr)) return fail(clipboard_open_error(win32_text(GetLastError())));
    return std::unique_ptr<OpenClipboardScope>(new OpenClipboardScope);
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  ~OpenClipboardScope() { CloseClipboard(); }

 private:
  OpenClipboardScope() = default;
};

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// The file list through DragQueryFileW, as the fixed wide block. DragQueryFileW is
// asked only for the names the block was seen to hold: it reads on past an empty
// list (Wine's does).
Result<std::string> file_drop_of(HANDLE h, uint64_t max_bytes) {
  size_t names = 0;
  {
    Locked block(h);
    if (!block.ok()) return fail("GlobalLock 失败");
    if (block.bytes().size() > max_bytes) return fail(std::string(TOO_LARGE));
    auto checked = check_file_drop(block.bytes());
    if (!checked) return fail(checked.error());
    names = *checked;
  }
  auto drop = static_cast<HDROP>(h);
  std::string out;
  put_u32(out, DROP_HEADER_SIZE);
  for (int i = 0; i < 3; ++i) put_u32(out, 0);
  put_u32(out, 1);
  const UINT count =
      names == 0 ? 0 : static_cast<UINT>(std::min<size_t>(DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), names));
  std::wstring name;
  for (UINT i = 0; i < count; ++i) {
    const UINT length = DragQueryFileW(drop, i, nullptr, 0);
    if (out.size() + (uint64_t{length} + 2) * 2 > max_bytes) return fail(std::string(TOO_LARGE));
    name.assign(length + 1, L'\0');
    const UINT got = DragQueryFileW(drop, i, name.data(), length + 1);
    out.append(reinterpret_cast<const char*>(name.data()), (std::min(got, length) + 1) * sizeof(wchar_t));
  }
  if (out.size() + 2 > max_bytes) return fail(std::string(TOO_LARGE));
  out.append(2, '\0');
  return out;
}

// A movable block holding `bytes`.
Result<HGLOBAL> global_copy(std::string_view bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size());
  if (!h) return fail(win32_text(GetLastError()));
  if (bytes.empty()) return h;
  void* p = GlobalLock(h);
  if (!p) {
    GlobalFree(h);
    return fail("GlobalLock 失败");
  }
  std::memcpy(p, bytes.data(), bytes.size());
  GlobalUnlock(h);
  return h;
}

LRESULT CALLBACK listener_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLIPBOARDUPDATE) {
    if (auto* on_update = reinterpret_cast<const std::function<void()>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
      (*on_update)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

struct Win32Clipboard::Impl {
  const UINT png = RegisterClipboardFormatW(L"PNG");
  // The copies made before the first loop listened are told as it starts.
  const DWORD made_at = GetClipboardSequenceNumber();
  std::atomic<bool> told{false};
  LoopStopper loops;

  UINT native(ClipFormat f) const {
    switch (f) {
      case ClipFormat::Files:
        return CF_HDROP;
      case ClipFormat::Dib:
        return CF_DIB;
      case ClipFormat::DibV5:
        return CF_DIBV5;
      case ClipFormat::Png:
        return png;
      case ClipFormat::UnicodeText:
        return CF_UNICODETEXT;
    }
    return 0;
  }

  // The format's data handle while the clipboard is open.
  Result<HANDLE> data_of(ClipFormat format) {
    const UINT cf = native(format);
    if (cf == 0 || !IsClipboardFormatAvailable(cf)) return fail(std::string(NOT_OFFERED));
    HANDLE h = GetClipboardData(cf);
    if (!h) return fail(win32_text(GetLastError()));
    return h;
  }
};

Result<std::wstring_view> text_in_block(std::string_view block, uint64_t max_bytes) {
  const size_t in_block = block.size() / 2;
  const uint64_t room = max_bytes / 2;  // units, the 0 unit included
  const size_t look = static_cast<size_t>(std::min<uint64_t>(in_block, room));
  const auto* units = reinterpret_cast<const wchar_t*>(block.data());
  size_t n = 0;
  while (n < look && units[n] != 0) ++n;
  // No 0 unit seen: the block's end ends the text, when that was looked at and fits.
  if (n == look && (n < in_block || n + 1 > room)) return fail(std::string(TOO_LARGE));
  return std::wstring_view(units, n);
}

Win32Clipboard::Win32Clipboard() : impl_(std::make_unique<Impl>()) {}
Win32Clipboard::~Win32Clipboard() = default;

bool Win32Clipboard::is_format_available(ClipFormat format) {
  const UINT cf = impl_->native(format);
  return cf != 0 && IsClipboardFormatAvailable(cf);
}

Result<std::string> Win32Clipboard::get_data(ClipFormat format, uint64_t max_bytes) {
  if (!is_format_available(format)) return fail(std::string(NOT_OFFERED));
  auto open = OpenClipboardScope::open();
  if (!open) return fail(open.error());
  auto h = impl_->data_of(format);
  if (!h) return fail(h.error());
  if (format == ClipFormat::Files) return file_drop_of(*h, max_bytes);
  Locked block(*h);
  if (!block.ok()) return fail("GlobalLock 失败");
  if (format == ClipFormat::UnicodeText) {
    auto units = text_in_block(block.bytes(), max_bytes);
    if (!units) return fail(units.error());
    std::string out(reinterpret_cast<const char*>(units->data()), units->size() * 2);
    out.append(2, '\0');
    return out;
  }
  if (block.bytes().size() > max_bytes) return fail(std::string(TOO_LARGE));
  // A picture goes into the last picture's buffer when one is kept: its pages are in
  // place already.
  std::string out;
  if (is_picture_format(format)) out = take_spare_buffer(block.bytes().size());
  out.assign(block.bytes());
  return out;
}

Result<std::string> Win32Clipboard::get_text(uint64_t max_bytes) {
  if (!is_format_available(ClipFormat::UnicodeText)) return fail(std::string(NOT_OFFERED));
  auto open = OpenClipboardScope::open();
  if (!open) return fail(open.error());
  auto h = impl_->data_of(ClipFormat::UnicodeText);
  if (!h) return fail(h.error());
  Locked block(*h);
  if (!block.ok()) return fail("GlobalLock 失败");
  auto units = text_in_block(block.bytes(), max_bytes);
  if (!units) return fail(units.error());
  return narrow(*units);
}

Result<void> Win32Clipboard::set_data(std::vector<ClipData> formats) {
  // Every block is made before the clipboard is opened: a bad one leaves it as it was.
  struct Block {
    UINT format;
    HGLOBAL h;
  };
  std::vector<Block> blocks;
  struct FreeLeft {
    std::vector<Block>& blocks;
    ~FreeLeft() {
      for (auto& b : blocks) {
        if (b.h) GlobalFree(b.h);
      }
    }
  } free_left{blocks};
  for (auto& d : formats) {
    if (d.format == ClipFormat::Files) {
      if (auto ok = check_file_drop(d.bytes); !ok) return fail(ok.error());
    } else if (d.format == ClipFormat::UnicodeText) {
      if (d.bytes.size() % 2) d.bytes.push_back('\0');
      if (d.bytes.size() < 2 || d.bytes.compare(d.bytes.size() - 2, 2, std::string_view("\0\0", 2)) != 0)
        d.bytes.append(2, '\0');
    }
    auto h = global_copy(d.bytes);
    if (!h) return fail(h.error());
    blocks.push_back({impl_->native(d.format), *h});
  }
  auto open = OpenClipboardScope::open();
  if (!open) return fail(open.error());
  if (!EmptyClipboard()) return fail(win32_text(GetLastError()));
  for (auto& b : blocks) {
    if (!SetClipboardData(b.format, b.h)) {
      DWORD code = GetLastError();
      EmptyClipboard();
      return fail(win32_text(code));
    }
    b.h = nullptr;  // the system's now
  }
  return {};
}

uint32_t Win32Clipboard::sequence_number() { return GetClipboardSequenceNumber(); }

Result<void> Win32Clipboard::run_change_loop(const std::function<void()>& on_change) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = listener_proc;
  wc.hInstance = module;
  wc.lpszClassName = CLIP_LISTENER_CLASS;
  RegisterClassW(&wc);  // made by an earlier loop already: that class serves
  HWND hwnd = CreateWindowExW(0, CLIP_LISTENER_CLASS, CLIP_LISTENER_CLASS, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, HWND_MESSAGE, nullptr, module, nullptr);
  if (!hwnd) return fail(win32_text(GetLastError()));
  struct Destroy {
    HWND hwnd;
    ~Destroy() { DestroyWindow(hwnd); }
  } destroy{hwnd};
  if (!impl_->loops.enter()) return {};
  struct Leave {
    LoopStopper& loops;
    ~Leave() { loops.leave(); }
  } leave{impl_->loops};
  const std::function<void()> on_update = [&] {
    impl_->told.store(true);
    on_change();
  };
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&on_update));
  if (!AddClipboardFormatListener(hwnd)) return fail(win32_error("AddClipboardFormatListener 失败", GetLastError()));
  // A copy made after this clipboard was made and before any loop listened (the
  // program's first instants) is told now rather than at the next copy.
  if (!impl_->told.exchange(true) && GetClipboardSequenceNumber() != impl_->made_at) on_change();
  pump_messages();
  RemoveClipboardFormatListener(hwnd);
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  return {};
}

void Win32Clipboard::stop() { impl_->loops.stop(); }

}  // namespace vorrel::platform::win32
