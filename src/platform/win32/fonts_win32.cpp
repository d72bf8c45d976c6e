// Fonts on Windows: the faces of the system's fonts folder, found by family through
// the registry's list of installed fonts (per machine and per user).
#include <windows.h>
// windows.h first: knownfolders.h uses its types.
#include <knownfolders.h>

#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/text.h"
#include "platform/fonts.h"
#include "platform/win32/paths_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform {

namespace fs = std::filesystem;

namespace {

struct Installed {
  std::wstring name;  // e.g. "Microsoft YaHei & Microsoft YaHei UI (TrueType)"
  fs::path file;
};

void read_font_list(HKEY root, const fs::path& folder, std::vector<Installed>& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  for (DWORD i = 0;; ++i) {
    wchar_t name[512];
    wchar_t data[1024];
    DWORD name_len = 512, data_bytes = sizeof(data) - sizeof(wchar_t), type = 0;
    LONG r = RegEnumValueW(key, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_bytes);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_bytes / sizeof(wchar_t)] = L'\0';
    fs::path file(data);
    // Per-machine entries name a file of the fonts folder; per-user ones a full path.
    if (file.is_relative()) file = folder / file;
    out.push_back({std::wstring(name, name_len), std::move(file)});
  }
  RegCloseKey(key);
}

// The families an entry's name lists ("A & B (TrueType)"), each with its index in
// the file: a collection lists its faces in order.
std::vector<std::string> families_of(const std::wstring& entry) {
  std::string text = win32::narrow(entry);
  if (size_t paren = text.rfind(" ("); paren != std::string::npos) text.resize(paren);
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find(" & ", start);
    if (amp == std::string::npos) amp = text.size();
    names.emplace_back(trim_ascii(std::string_view(text).substr(start, amp - start)));
    start = amp + 3;
  }
  return names;
}

uint32_t be16(std::string_view b, size_t at) {
  return at + 2 <= b.size() ? (uint32_t{static_cast<uint8_t>(b[at])} << 8) | static_cast<uint8_t>(b[at + 1]) : 0;
}

uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// Whether the face at `face` of a font file names `family` as its family (name ids 1
// and 16, in the Windows platform's UTF-16 records).
bool face_has_family(std::string_view b, size_t face, const std::wstring& family) {
  const uint32_t tables = be16(b, face + 4);
  for (uint32_t t = 0; t < tables; ++t) {
    const size_t rec = face + 12 + static_cast<size_t>(t) * 16;
    if (rec + 16 > b.size() || b.substr(rec, 4) != "name") continue;
    const size_t name = be32(b, rec + 8);
    const uint32_t count = be16(b, name + 2);
    const size_t strings = name + be16(b, name + 4);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t r = name + 6 + static_cast<size_t>(i) * 12;
      if (r + 12 > b.size()) return false;
      const uint32_t platform = be16(b, r), id = be16(b, r + 6), length = be16(b, r + 8);
      if (platform != 3 || (id != 1 && id != 16)) continue;
      const size_t at = strings + be16(b, r + 10);
      if (at + length > b.size() || length != family.size() * 2) continue;
      bool same = true;
      for (size_t k = 0; k < family.size() && same; ++k) same = be16(b, at + 2 * k) == static_cast<uint32_t>(family[k]);
      if (same) return true;
    }
  }
  return false;
}

// The index of the face of a collection ("ttcf") whose family is `family`; 0 for a
// file of one face or when no face names it. Wine lists each face of a collection
// as an entry of its own, naming the collection's file, where Windows lists the
// faces of one file in one entry.
int collection_index(const fs::path& file, const std::string& family);

}  // namespace

std::optional<FontFace> find_font_family(const std::string& family) {
  static std::mutex mu;
  static std::vector<Installed> installed;
  static bool loaded = false;
  std::lock_guard lk(mu);
  if (!loaded) {
    fs::path folder = win32::known_folder(FOLDERID_Fonts).value_or("C:\\Windows\\Fonts");
    read_font_list(HKEY_LOCAL_MACHINE, folder, installed);
    read_font_list(HKEY_CURRENT_USER, folder, installed);
    loaded = true;
  }
  for (const auto& f : installed) {
    auto names = families_of(f.name);
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != family) continue;
      std::error_code ec;
      if (!fs::is_regular_file(f.file, ec)) continue;
      // An entry that lists several faces names them in the file's order.
      return FontFace{f.file, names.size() > 1 ? static_cast<int>(i) : collection_index(f.file, family)};
    }
  }
  return std::nullopt;
}

std::vector<std::string> cjk_font_families() {
  // The system's own Chinese UI face first (Windows Vista and later), then the older
  // system faces, then faces a user may have installed.
  return {"Microsoft YaHei", "Microsoft YaHei UI", "SimSun", "NSimSun", "DengXian", "Noto Sans CJK SC", "Noto Sans SC"};
}

std::vector<std::string> mono_font_families() {
  return {"Consolas", "Cascadia Mono", "Lucida Console", "Courier New", "DejaVu Sans Mono"};
}

namespace {

class MappedFontFile : public FontFile {
 public:
  MappedFontFile(HANDLE mapping, const void* data, size_t size) : mapping_(mapping), data_(data), size_(size) {}
  ~MappedFontFile() override {
    UnmapViewOfFile(data_);
    CloseHandle(mapping_);
  }
  std::string_view bytes() const override { return {static_cast<const char*>(data_), size_}; }
  // The view's pages are the file's: dropped from the working set, they come back
  // unchanged from the file cache.
  void release_pages() const override { VirtualUnlock(const_cast<void*>(data_), size_); }

 private:
  HANDLE mapping_;
  const void* data_;
  size_t size_;
};

}  // namespace

std::unique_ptr<FontFile> open_font_file(const fs::path& file) {
  win32::Handle h(
      CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return nullptr;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size) || size.QuadPart <= 0) return nullptr;
  HANDLE mapping = CreateFileMappingW(h.get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return nullptr;
  const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (!data) {
    CloseHandle(mapping);
    return nullptr;
  }
  return std::make_unique<MappedFontFile>(mapping, data, static_cast<size_t>(size.QuadPart));
}

namespace {

int collection_index(const fs::path& file, const std::string& family) {
  auto font = open_font_file(file);
  if (!font) return 0;
  const std::string_view b = font->bytes();
  if (b.substr(0, 4) != "ttcf") return 0;
  const std::wstring wanted = win32::widen(family);
  const uint32_t faces = be32(b, 8);
  for (uint32_t i = 0; i < faces && 12 + static_cast<size_t>(i) * 4 + 4 <= b.size(); ++i) {
    if (face_has_family(b, be32(b, 12 + static_cast<size_t>(i) * 4), wanted)) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace

}  // namespace vorrel::platform

namespace vorrel::platform {

// Windows has no look-up of a face by character as fontconfig has; the faces named by
// cjk_font_families cover what the interface shows, and a character they lack is drawn
// as the toolkit's box.
std::optional<FontFace> find_font_for_char(char32_t) { return std::nullopt; }

std::optional<std::filesystem::path> user_cache_dir() {
  auto local = win32::known_folder(FOLDERID_LocalAppData);
  if (!local) return std::nullopt;
  return *local / "vorrel";
}

}  // namespace vorrel::platform
